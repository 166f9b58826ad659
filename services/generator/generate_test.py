"""The generator refuses descriptions it cannot turn into sound code, naming the fault."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "generate.py")


def run(areas):
    """Runs the generator over the given {stem: description} and returns (exit code, standard error)."""
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for stem, data in areas.items():
            path = os.path.join(tmp, stem + ".json")
            with open(path, "w", encoding="utf-8") as f:
                f.write(data if isinstance(data, str) else json.dumps(data))
            paths.append(path)
        done = subprocess.run([sys.executable, GENERATOR, "--out", os.path.join(tmp, "out")] + paths,
                              capture_output=True, text=True, timeout=60)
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


if __name__ == "__main__":
    unittest.main()
