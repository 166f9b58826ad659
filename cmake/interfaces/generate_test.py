"""The generator refuses descriptions it cannot turn into sound code, naming the fault."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "generate.py")


def run(areas, frame="services", keep=None):
    """Runs the generator in `frame` over the given {stem: description} and returns (exit code, standard
    error); with `keep`, a function of the output folder called before it goes."""
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for stem, data in areas.items():
            path = os.path.join(tmp, stem + ".json")
            with open(path, "w", encoding="utf-8") as f:
                f.write(data if isinstance(data, str) else json.dumps(data))
            paths.append(path)
        done = subprocess.run([sys.executable, GENERATOR, "--frame", frame, "--out", os.path.join(tmp, "out")] + paths,
                              capture_output=True, text=True, timeout=60)
        if keep is not None and done.returncode == 0:
            keep(os.path.join(tmp, "out"))
        return done.returncode, done.stderr


def area(records, interfaces=None, namespace="velmokyr::a"):
    data = {"namespace": namespace, "records": [{"name": n, "members": m} for n, m in records]}
    if interfaces is not None:
        data["interfaces"] = interfaces
    return data


class GeneratorRefuses(unittest.TestCase):
    def test_faulty_descriptions(self):
        method = {"id": 2, "name": "Get", "params": ["x:int32"], "result": "R"}
        cases = [
            ("unknown kind", {"a": area([("R", ["x:float"])])}, "unknown kind 'float'"),
            ("unknown record list", {"a": area([("R", ["x:Q[]"])])}, "unknown kind 'Q[]'"),
            ("record twice", {"a": area([("R", ["x:int32"])]), "b": area([("R", ["y:int32"])])},
             "record 'R' is described twice"),
            ("member twice", {"a": area([("R", ["x:int32", "x:wtext"])])}, "member 'x' appears twice"),
            ("no kind", {"a": area([("R", ["x"])])}, "is not '<name>:<kind>'"),
            ("cycle", {"a": area([("R", ["q:Q"]), ("Q", ["r:R"])])}, "cycle"),
            ("area cycle", {"a": area([("R", ["q:Q"]), ("P", ["x:int32"])]), "b": area([("Q", ["p:P"])])},
             "areas include each other in a cycle"),
            ("bad namespace", {"a": area([], namespace="velmokyr:a")}, "is not a C++ namespace"),
            ("not json", {"a": "{"}, "a.json"),
            ("id gap", {"a": area([("R", [])], [{"name": "IS", "version": "0" * 40,
                                                  "methods": [dict(method, id=3)]}])}, "has id 3 where 2 follows"),
            ("one-way result", {"a": area([("R", [])], [{"name": "IS", "methods": [dict(method, oneway=True)]}])},
             "a one-way method has no result"),
            ("read-only one-way", {"a": area([("R", [])], [{"name": "IS", "methods": [
                {"id": 2, "name": "Tell", "oneway": True, "readOnly": True}]}])}, "is not read-only"),
            ("unknown telemetry", {"a": area([("R", [])], [{"name": "IS", "telemetry": "spans",
                                                             "methods": [method]}])},
             "neither 'traced' nor 'propagating'"),
            ("bad factory", {"a": area([("R", [])], [{"name": "IS", "factory": "make stub",
                                                       "methods": [method]}])}, "is not an identifier"),
            ("name without tag", {"a": area([("R", [])], [{"name": "IS", "registry": "S", "methods": [method]}])},
             "needs a version tag"),
            ("upper-case tag", {"a": area([("R", [])], [{"name": "IS", "version": "A" * 40, "methods": [method]}])},
             "40 lower-case hex digits"),
            ("in-out text", {"a": area([("R", [])], [{"name": "IS", "methods": [
                {"id": 2, "name": "Get", "params": ["t:wtext"], "inout": ["t"], "result": "int32"}]}])},
             "in-out 't' is no record or value parameter of a two-way method"),
            ("in-out one-way", {"a": area([("R", [])], [{"name": "IS", "methods": [
                {"id": 2, "name": "Tell", "params": ["r:R"], "inout": ["r"], "oneway": True}]}])},
             "in-out 'r' is no record or value parameter of a two-way method"),
            ("in-out unknown", {"a": area([("R", [])], [{"name": "IS", "methods": [
                {"id": 2, "name": "Get", "params": ["r:R"], "inout": ["q"]}]}])},
             "in-out 'q' is no record or value parameter"),
            ("unknown interface", {"a": area([("R", ["l:&IListener"])])}, "unknown interface 'IListener'"),
            ("list of references", {"a": area([("R", ["l:&IS[]"])], [{"name": "IS", "methods": []}])},
             "is a reference to no single interface"),
            ("interface twice", {"a": area([], [{"name": "IS", "methods": []}]),
                                 "b": area([], [{"name": "IS", "methods": []}])}, "interface 'IS' is described twice"),
            ("priority service call", {"a": area([("R", [])], [{"name": "IS", "methods": [dict(method, priority=True)]}])},
             "priority calls are only for the core's own interfaces"),
            ("memberwise reference", {"a": {"namespace": "velmokyr::a", "records": [
                {"name": "R", "members": ["l:&IS"], "memberwise": True}], "interfaces": [{"name": "IS", "methods": []}]}},
             "a record holding a reference is not memberwise"),
            ("constructor of unknown kind", {"a": {"namespace": "velmokyr::a", "records": [
                {"name": "R", "members": ["x:int32"], "constructors": [["q:Q"]]}]}}, "unknown kind 'Q'"),
            ("name of the method table", {"a": area([("R", [])], [{"name": "IS", "methods": [
                {"id": 2, "name": "Get"}, {"id": 3, "name": "GetArguments"}]}])},
             "method 'GetArguments' clashes with a name of the method table"),
        ]
        for name, areas, text in cases:
            with self.subTest(name):
                code, err = run(areas)
                self.assertEqual(code, 1, err)
                self.assertIn(text, err)

    def test_a_sound_description_generates(self):
        code, err = run({"a": area([("R", ["x:int32", "q:Q[]"]), ("Q", ["y:wtext"])],
                                   [{"name": "IS", "registry": "S", "version": "0" * 40,
                                     "methods": [{"id": 2, "name": "Get", "params": ["r:R"], "result": "Q[]"}]}])})
        self.assertEqual(code, 0, err)

    def test_the_core_frame_has_no_trace_group_and_makes_priority_calls(self):
        generated = {}

        def keep(out):
            for name in ("include/DORVI/a.h", "include/DORVI/aRecords.h", "src/aServices.cpp"):
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    generated[name] = f.read()
            generated["catalogue"] = os.path.exists(os.path.join(out, "test", "ServiceCatalogue.cpp"))

        code, err = run({"a": area([("R", ["v:anyw"])], [{"name": "IS", "version": "0" * 40, "methods": [
            {"id": 2, "name": "get", "params": ["filter:wtext"], "result": "R", "priority": True},
            {"id": 3, "name": "stop", "oneway": True}]}], namespace="internals")}, frame="dorvi", keep=keep)
        self.assertEqual(code, 0, err)
        source = generated["src/aServices.cpp"]
        self.assertNotIn("Telemetry", source)
        self.assertNotIn("velmokyr", source + generated["include/DORVI/a.h"])
        calls = source.replace("\n                    ", " ")
        self.assertIn("DORVI::callRemote(remote_.get(), SMethods::get, &handler_, DORVI::RemoteObject::kPriorityTimeout,",
                      calls)
        self.assertIn("DORVI::callRemote(remote_.get(), SMethods::stop, nullptr, 0,", calls)
        self.assertIn("class DORVI_API IS : public DORVI::IObject", generated["include/DORVI/a.h"])
        self.assertIn("DORVI::AnyW v;", generated["include/DORVI/aRecords.h"])
        self.assertFalse(generated["catalogue"])


if __name__ == "__main__":
    unittest.main()
