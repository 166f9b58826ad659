// FileDB against LMDB and SQLite on the same data: stores, fetches and a full iteration of N records with
// 16-byte keys and 100-byte values. Every engine writes in one batch that ends durably on disk (FileDB: close
// with sync; LMDB: one committed write transaction; SQLite: one committed transaction, one table with a primary
// key). Run: storage_filedb_bench [--benchmark_filter=...]; figures as ops/s (items_per_second) and MB/s.
// Churn (FileDB only) changes a filled file with deletes and resized stores, syncing every 1000 changes, and
// reports the file size before and after (file_MB_before, file_MB_after). Iterate also counts the minor page
// faults of its walk (minor_faults); IterateBeside takes FileDB's and LMDB's walks in turns and gives their ratio.

#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "storage/filedb/FileDB.h"

namespace {

// makeRecords fills the key as two 8-byte halves, so a change of this size needs a change there
// too.
constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 100;

// Only byte arrays, hence no padding: a record is 116 bytes, the figure the iteration checks
// multiply by n.
struct Record {
  uint8_t key[kKeySize];
  uint8_t value[kValueSize];
};

// The fixed seed gives every engine and every run the same data. The first key half is the index,
// which makes keys unique whatever the random half holds. It is copied in native byte order: on a
// little-endian machine index 1 starts 01 00 and index 256 starts 00 01, so keys do not arrive in
// bytewise ascending order.
std::vector<Record> makeRecords(size_t n) {
  std::vector<Record> records(n);
  std::mt19937_64 random(42);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t a = i;
    const uint64_t b = random();
    std::memcpy(records[i].key, &a, 8);
    std::memcpy(records[i].key + 8, &b, 8);
    // The multiplication binds tighter than the shift, so j walks through the eight bytes of b
    // again and again, and the XOR with j makes the repeats differ. For j = 9 the shift is 8,
    // which gives the second-lowest byte of b XOR 9.
    for (size_t j = 0; j < kValueSize; ++j) records[i].value[j] = static_cast<uint8_t>(b >> (j % 8) * 8) ^ j;
  }
  return records;
}

// Holds the set for one size only. A call with another n replaces it and invalidates references
// into the old one, so a caller must not keep a reference across a call with a different size.
const std::vector<Record>& records(size_t n) {
  static std::vector<Record> cache;
  if (cache.size() != n) cache = makeRecords(n);
  return cache;
}

std::string scratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one. mkdtemp then replaces the X characters inside
  // the string itself, which is why it gets a pointer to the first character.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/filedb-bench-XXXXXX";
  if (::mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// The calls come in two phases: create, put for each record, finishWrites, which leaves the
// database closed; then openForReading, get or iterate, close. The write phase and the read phase
// may use different objects on the same path. The virtual destructor is needed because
// IterateBeside deletes engines through this base.
class Engine {
public:
  virtual ~Engine() = default;
  virtual void create(const std::string& path) = 0;
  virtual void put(const Record& r) = 0;
  virtual void finishWrites() = 0;
  virtual void openForReading(const std::string& path) = 0;
  virtual bool get(const Record& r) = 0;
  // Bytes of keys and values seen.
  virtual size_t iterate() = 0;
  virtual void close() = 0;
};

template <class T>
class FileDBEngine : public Engine {
public:
  void create(const std::string& path) override {
    // The constructor argument depends on the width of T: 4096 for uint32_t, 16384 for uint64_t.
    // Churn repeats this choice when it opens a file filled here, so change both together.
    db_ = std::make_unique<Storage::FileDB<T>>(sizeof(T) == 4 ? 4096 : 16384);
    if (!db_->Open(Common::utf8ToWide(path), 1, false)) throw std::runtime_error("FileDB open");
  }
  void put(const Record& r) override {
    Storage::KeyData<T> k(kKeySize, r.key, kValueSize, r.value);
    if (!db_->Store(k, true)) throw std::runtime_error("FileDB store");
  }
  void finishWrites() override {
    if (!db_->Close(true)) throw std::runtime_error("FileDB close");
  }
  void openForReading(const std::string& path) override {
    db_ = std::make_unique<Storage::FileDB<T>>();
    if (!db_->Open(Common::utf8ToWide(path), 2, false)) throw std::runtime_error("FileDB open");
  }
  // key_ carries the key in and the fetched value out, and is kept between calls. A hit needs the
  // right value length; the value bytes are not compared.
  bool get(const Record& r) override {
    key_.SetKey(kKeySize, r.key);
    return db_->Fetch(key_) && key_.ValueLength() == kValueSize;
  }
  size_t iterate() override {
    size_t bytes = 0;
    Storage::KeyData<T> k;
    // First and Next load the record into k and return false when there is none, so an empty
    // database yields 0. Only lengths are added up; the caller compares the sum with the expected
    // total.
    for (bool ok = db_->First(k); ok; ok = db_->Next(k)) bytes += k.KeyLength() + k.ValueLength();
    return bytes;
  }
  void close() override { db_.reset(); }

private:
  std::unique_ptr<Storage::FileDB<T>> db_;
  Storage::KeyData<T> key_;
};

// Holds one environment and at most one transaction at a time. The write transaction runs from
// create to finishWrites, the read transaction from openForReading to close.
class LmdbEngine : public Engine {
public:
  void create(const std::string& path) override {
    open(path, 0);
    check(mdb_txn_begin(env_, nullptr, 0, &txn_));
    // A null name selects the unnamed main database, so no limit for named databases has to be set
    // on the environment. The handle is opened inside the transaction, which therefore has to
    // begin first.
    check(mdb_dbi_open(txn_, nullptr, 0, &dbi_));
  }
  void put(const Record& r) override {
    // MDB_val has a non-const data pointer, hence the casts; mdb_put only reads through them.
    // Without flags a key that is already there would get the new value.
    MDB_val k{kKeySize, const_cast<uint8_t*>(r.key)};
    MDB_val v{kValueSize, const_cast<uint8_t*>(r.value)};
    check(mdb_put(txn_, dbi_, &k, &v, 0));
  }
  void finishWrites() override {
    check(mdb_txn_commit(txn_));
    // The commit has freed the transaction, so the pointer is cleared before close(), which would
    // otherwise abort a handle that no longer exists.
    txn_ = nullptr;
    close();
  }
  void openForReading(const std::string& path) override {
    open(path, MDB_RDONLY);
    // One read transaction serves all later gets and walks, so starting a snapshot is not part of
    // the cost of each lookup.
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn_));
    check(mdb_dbi_open(txn_, nullptr, 0, &dbi_));
  }
  bool get(const Record& r) override {
    MDB_val k{kKeySize, const_cast<uint8_t*>(r.key)};
    MDB_val v;
    // LMDB returns a pointer into the mapped file and copies nothing. Only the length is looked at
    // here, so the cost of reading the value bytes is not in the figure.
    return mdb_get(txn_, dbi_, &k, &v) == 0 && v.mv_size == kValueSize;
  }
  size_t iterate() override {
    MDB_cursor* cursor = nullptr;
    check(mdb_cursor_open(txn_, dbi_, &cursor));
    MDB_val k, v;
    size_t bytes = 0;
    // Any non-zero code ends the walk, normally MDB_NOTFOUND after the last record. A walk cut
    // short shows up in the caller's check of the byte total.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      bytes += k.mv_size + v.mv_size;
    }
    mdb_cursor_close(cursor);
    return bytes;
  }
  // The transaction has to end before its environment is closed. Clearing both pointers makes a
  // second call do nothing, which matters because finishWrites and the destructor both come here.
  void close() override {
    if (txn_) mdb_txn_abort(txn_);
    txn_ = nullptr;
    if (env_) mdb_env_close(env_);
    env_ = nullptr;
  }
  ~LmdbEngine() override { close(); }

private:
  static void check(int rc) {
    if (rc != 0) throw std::runtime_error(mdb_strerror(rc));
  }
  void open(const std::string& path, unsigned flags) {
    check(mdb_env_create(&env_));
    // The map size is the upper limit of the database, here 8 GiB. The largest run holds 4,000,000
    // x 116 bytes = 464 MB of raw data. size_t{8} keeps the shift out of int, where it would
    // overflow.
    check(mdb_env_set_mapsize(env_, size_t{8} << 30));
    // With MDB_NOSUBDIR the path names the data file itself and LMDB puts its lock file beside it
    // with the suffix -lock, which is why the benchmarks remove two names.
    check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | flags, 0644));
  }
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// stmt_ is the INSERT while writing and the SELECT while reading, so an object is in one phase at
// a time.
class SqliteEngine : public Engine {
public:
  void create(const std::string& path) override {
    open(path);
    // A BLOB primary key on an ordinary table gets an index of its own, so a lookup by key goes
    // through that index and then to the row. The table has to exist before the INSERT below can
    // be compiled.
    exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB NOT NULL)");
    exec("BEGIN");
    prepare("INSERT INTO kv(k, v) VALUES(?, ?)");
  }
  void put(const Record& r) override {
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so they must stay valid
    // while the statement runs; the step happens before this call returns. Parameters count from
    // 1, unlike the result columns read in get.
    sqlite3_bind_blob(stmt_, 1, r.key, kKeySize, SQLITE_STATIC);
    sqlite3_bind_blob(stmt_, 2, r.value, kValueSize, SQLITE_STATIC);
    if (sqlite3_step(stmt_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(stmt_);
  }
  void finishWrites() override {
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY while one is still open. COMMIT
    // comes after the INSERT is finished and before the connection closes, as a close would roll
    // the transaction back.
    finalize();
    exec("COMMIT");
    close();
  }
  void openForReading(const std::string& path) override {
    open(path);
    prepare("SELECT v FROM kv WHERE k = ?");
  }
  bool get(const Record& r) override {
    sqlite3_bind_blob(stmt_, 1, r.key, kKeySize, SQLITE_STATIC);
    // The column is read only when there is a row, and before the reset, which ends the row. A
    // record with a value of another length counts as not found.
    const bool found = sqlite3_step(stmt_) == SQLITE_ROW && sqlite3_column_bytes(stmt_, 0) == kValueSize;
    sqlite3_reset(stmt_);
    return found;
  }
  size_t iterate() override {
    sqlite3_stmt* all = nullptr;
    sqlite3_prepare_v2(db_, "SELECT k, v FROM kv", -1, &all, nullptr);
    size_t bytes = 0;
    while (sqlite3_step(all) == SQLITE_ROW) {
      // Asking for the blobs makes SQLite produce the contents of both columns and not just step
      // over the row. The lengths are read after the pointers, the order SQLite recommends.
      sqlite3_column_blob(all, 0);
      sqlite3_column_blob(all, 1);
      bytes += sqlite3_column_bytes(all, 0) + sqlite3_column_bytes(all, 1);
    }
    sqlite3_finalize(all);
    return bytes;
  }
  void close() override {
    finalize();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  ~SqliteEngine() override { close(); }

private:
  void open(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  void prepare(const char* sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // Clearing the pointer lets finishWrites, close and the destructor each call this without
  // finalizing a statement twice.
  void finalize() {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The whole write phase: whatever makes the batch durable happens in finishWrites, so a caller
// that times this call times the sync too.
template <class E>
void fill(E& engine, const std::string& path, size_t n) {
  engine.create(path);
  for (const Record& r : records(n)) engine.put(r);
  engine.finishWrites();
}

// Decimal megabytes, so 1,000,000 bytes give 1.0, and 0.0 when the file cannot be examined. Called
// after the engine has closed the file, so that the size is final.
double fileMegabytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1e6 : 0.0;
}

template <class E>
void Store(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Fills the cache before the clock starts; otherwise the first iteration would also pay for
  // generating the data.
  records(n);
  const std::string folder = scratchFolder();
  for (auto _ : state) {
    E engine;
    fill(engine, folder + "/db", n);
    // Measuring and deleting are kept out of the time. The files have to go before another
    // iteration, since for example CREATE TABLE would fail on a database that already has kv. The
    // lock name exists only for LMDB; for the others that removal simply finds nothing.
    state.PauseTiming();
    state.counters["file_MB"] = fileMegabytes(folder + "/db");
    std::remove((folder + "/db").c_str());
    std::remove((folder + "/db-lock").c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n * state.iterations()));
  ::rmdir(folder.c_str());
}

template <class E>
void Fetch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string folder = scratchFolder();
  const std::string path = folder + "/db";
  {
    // The writing engine is destroyed at the end of this block, before another object opens the
    // same file for reading.
    E engine;
    fill(engine, path, n);
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // A fixed seed gives all engines the same random order, so lookups do not follow the order of
  // insertion and the figures stay comparable.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  E engine;
  engine.openForReading(path);
  for (auto _ : state) {
    size_t found = 0;
    // Each get adds 0 or 1, so the sum equals n only if every record was found with the right
    // value length.
    for (size_t i : order) found += engine.get(records(n)[i]);
    if (found != n) state.SkipWithError("records missing");
  }
  engine.close();
  state.SetItemsProcessed(static_cast<int64_t>(n * state.iterations()));
  std::remove(path.c_str());
  std::remove((path + "-lock").c_str());
  ::rmdir(folder.c_str());
}

// Minor page faults of the process so far: a walk's cost in fresh memory and in pages of the file mapped.
long minorFaults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

template <class E>
void Iterate(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string folder = scratchFolder();
  const std::string path = folder + "/db";
  {
    E engine;
    fill(engine, path, n);
  }
  E engine;
  engine.openForReading(path);
  size_t bytes = 0;
  long faults = 0;
  for (auto _ : state) {
    const long before = minorFaults();
    const size_t seen = engine.iterate();
    // Only the difference across the walk is added, so faults from filling and opening the
    // database stay out of the counter.
    faults += minorFaults() - before;
    // Each record contributes 16 + 100 bytes: a full walk over 1,000,000 records must return
    // 116,000,000.
    if (seen != n * (kKeySize + kValueSize)) state.SkipWithError("records missing");
    bytes += seen;
  }
  engine.close();
  state.counters["minor_faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(n * state.iterations()));
  std::remove(path.c_str());
  std::remove((path + "-lock").c_str());
  ::rmdir(folder.c_str());
}

// A FileDB walk and an LMDB walk of the same records taken in turns, each on a database opened just before (as
// Iterate's one walk per run is), the first of a round alternating: Iterate's runs of one engine, then of the
// next, lie seconds apart, and on a machine whose speed drifts within seconds the ratio of two of them says as
// much about the drift as about the engines. Time: the FileDB walks. lmdb_ms: the LMDB walks, per round;
// ratio: their sum's ratio; worst_ratio: the highest ratio of one round.
template <class E>
void IterateBeside(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string folder = scratchFolder();
  const std::string ours = folder + "/filedb", theirs = folder + "/lmdb";
  {
    E engine;
    fill(engine, ours, n);
    LmdbEngine lmdb;
    fill(lmdb, theirs, n);
  }
  using Clock = std::chrono::steady_clock;
  double oursSeconds = 0, theirSeconds = 0, worst = 0;
  int64_t round = 0;
  for (auto _ : state) {
    double pair[2] = {0, 0};  // FileDB, LMDB
    for (int k = 0; k < 2; ++k) {
      // In even rounds the first turn is FileDB's, in odd rounds LMDB's. Round 1, k = 0: true ==
      // false gives LMDB; k = 1: false == false gives FileDB.
      const bool isOurs = (k == 0) == (round % 2 == 0);
      std::unique_ptr<Engine> engine;
      if (isOurs) {
        engine = std::make_unique<E>();
      } else {
        engine = std::make_unique<LmdbEngine>();
      }
      engine->openForReading(isOurs ? ours : theirs);
      // The clock starts after the open and stops before the close, so the pair holds the walks
      // alone.
      const Clock::time_point start = Clock::now();
      const size_t seen = engine->iterate();
      pair[isOurs ? 0 : 1] = std::chrono::duration<double>(Clock::now() - start).count();
      if (seen != n * (kKeySize + kValueSize)) state.SkipWithError("records missing");
      engine->close();
    }
    // Only the FileDB walk becomes the benchmark's time, which takes effect because the
    // registration asks for manual time. The LMDB time is reported through the counters.
    state.SetIterationTime(pair[0]);
    oursSeconds += pair[0];
    theirSeconds += pair[1];
    // This is the worst single round, while the counter ratio divides the sums. Rounds of 30
    // against 20 ms and 10 against 20 ms give a worst ratio of 1.5 but an overall ratio of 40/40 =
    // 1.0.
    worst = std::max(worst, pair[0] / pair[1]);
    ++round;
  }
  state.counters["lmdb_ms"] = benchmark::Counter(theirSeconds * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = theirSeconds > 0 ? oursSeconds / theirSeconds : 0;
  state.counters["worst_ratio"] = worst;
  state.SetItemsProcessed(static_cast<int64_t>(n * state.iterations()));
  std::remove(ours.c_str());
  std::remove(theirs.c_str());
  std::remove((theirs + "-lock").c_str());
  ::rmdir(folder.c_str());
}

// Every record is deleted or stored again with a value of another size (the record moves), with a sync every
// 1000 changes, so space freed before a sync is there to be reused after it.
template <class T>
void Churn(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string folder = scratchFolder();
  const std::string path = folder + "/db";
  const std::vector<Record>& all = records(n);
  // The two sizes are 50 and 150 bytes, neither equal to the 100 bytes of the initial fill, so the
  // first store of a record already changes its size.
  std::vector<uint8_t> shorter(kValueSize / 2, 0x5A);
  std::vector<uint8_t> longer(kValueSize * 3 / 2, 0xA5);
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The fill runs while the clock is stopped and its engine is gone before the file is opened
      // again. The open, all changes and the final close with sync are timed.
      FileDBEngine<T> engine;
      fill(engine, path, n);
    }
    state.counters["file_MB_before"] = fileMegabytes(path);
    state.ResumeTiming();
    Storage::FileDB<T> db(sizeof(T) == 4 ? 4096 : 16384);
    if (!db.Open(Common::utf8ToWide(path), 3, false)) throw std::runtime_error("FileDB open");
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < n; ++i) {
        // Adding the pass to the index swaps the sizes between passes: record 4 is stored with 50
        // bytes in pass 0 and 150 in pass 1. At the end even records hold 150 and odd ones 50
        // bytes, which for an even n is the same total as the original 100 each, so a larger file
        // afterwards is not due to more data.
        const std::vector<uint8_t>& value = (i + pass) % 2 ? longer : shorter;
        Storage::KeyData<T> k(kKeySize, all[i].key, static_cast<uint32_t>(value.size()), value.data());
        // The condition groups as (i % 3 == 0 and pass == 0). Pass 0 deletes records 0, 3, 6 and
        // so on; pass 1 deletes nothing and stores every key, so the deleted ones come back and
        // the file ends with n records again.
        const bool ok = i % 3 == 0 && pass == 0 ? db.Delete(k) : db.Store(k, true);
        if (!ok) throw std::runtime_error("FileDB change");
        // Fires at i = 999, 1999 and so on: with 100,000 records, 100 syncs in each pass, the last
        // one on the final record.
        if (i % 1000 == 999 && !db.Sync()) throw std::runtime_error("FileDB sync");
      }
    }
    if (!db.Close(true)) throw std::runtime_error("FileDB close");
    state.PauseTiming();
    state.counters["file_MB_after"] = fileMegabytes(path);
    std::remove(path.c_str());
    state.ResumeTiming();
  }
  // Two passes with one change per record, deletes included, make 2n items.
  state.SetItemsProcessed(static_cast<int64_t>(2 * n * state.iterations()));
  ::rmdir(folder.c_str());
}

using FileDB32 = FileDBEngine<uint32_t>;
using FileDB64 = FileDBEngine<uint64_t>;

// Registers one operation for four engines at three sizes, twelve runs in all. The last line has
// no semicolon because the place of use supplies it. One iteration is fixed, so the large sizes
// are not repeated until the timing settles.
#define KYR_FILEDB_BENCH(op)                                                                          \
  BENCHMARK_TEMPLATE(op, FileDB32)->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime(); \
  BENCHMARK_TEMPLATE(op, FileDB64)->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime(); \
  BENCHMARK_TEMPLATE(op, LmdbEngine)->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime(); \
  BENCHMARK_TEMPLATE(op, SqliteEngine)->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()

KYR_FILEDB_BENCH(Store);
KYR_FILEDB_BENCH(Fetch);
KYR_FILEDB_BENCH(Iterate);
// Manual time makes the library use the value from SetIterationTime. Eight rounds let each engine
// go first four times; an odd number would favour one of them.
BENCHMARK_TEMPLATE(IterateBeside, FileDB32)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(8)->UseManualTime();
BENCHMARK_TEMPLATE(IterateBeside, FileDB64)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(8)->UseManualTime();
// Churn takes the integer type itself and not an engine, because Delete and Sync are outside the
// Engine interface and it calls FileDB directly.
BENCHMARK_TEMPLATE(Churn, uint32_t)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(Churn, uint64_t)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
