// LAN values into tags, with real processes: lansend stations stream data
// packets (ANALOG: 83 values in a 512-byte packet; FLOAT: 41) to the
// receive task NETWHARF, 1 and 8 stations, ACK off and on, 16000 packets a
// run. A run ends when every station's last packet, a marker value, has
// reached the database: values applied per second are the values the kernel
// took in that time. Every station has its monitor tags, so the task's
// supervision pass updates them as it would in a plant.
// Beside them in the same run:
//   BM_RawSink  the same lansend streams into a plain TCP sink of this
//               process reading the same framing (LENGTH, then the packet)
//               and copying the values out, one thread per connection;
//   BM_KxWrite  kx_write of the same 83 tags in one call, in this process.
// Latency, p50 and p99 over 1000 values: BM_NetwharfLatency from a station's
// clock stamp before it sends one ANALOG value to this process waking from
// kx_change_wait on that tag; beside it BM_TcpRoundTrip, a 30-byte message
// (LENGTH + a one-value packet) echoed over loopback TCP, and
// BM_KernelWakeLatency, the kernel's own part: from a stamp before kx_write
// in this process to a task of another process, asleep in kx_change_wait on
// that tag, waking up.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ct/ct.h"
#include "kernel/kx.h"
#include "kernel/tests/plant.h"
#include "lanrecv/config/netcfg.h"
#include "lanrecv/netwharf/tests/nwtest.h"
#include "platform/os/kxos.h"
#include "testing/kxtest.h"

namespace {

constexpr int kAnalogs = 83;  // (512 - 12) / 6
constexpr int kFloats = 41;   // (512 - 12) / 12
constexpr int kStations = 8;
constexpr int kPacketsPerRun = 16000;  // shared among the stations

constexpr uint32_t tag(int segment, int offset) {
  return static_cast<uint32_t>(segment) | static_cast<uint32_t>(offset) << 16;
}
uint32_t analog_tag(int i) { return tag(1, 2 + i); }
uint32_t float_tag(int i) { return tag(2, 1 + i); }
uint32_t marker_tag(int s) { return tag(1, 2 + kAnalogs + s); }
uint32_t wake_tag() { return tag(1, 2 + kAnalogs + kStations); }
// Each station's monitor tags: five analog tags and a message tag.
constexpr int kMonBase = 2 + kAnalogs + kStations + 1;
uint32_t monitor_tag(int s, int k) {
  return k == NW_MON_MESSAGE ? tag(3, 2 + s) : tag(1, kMonBase + NW_MON_MESSAGE * s + k);
}

// A tag id as lansend takes it: segment and offset in decimal.
std::string id_text(uint32_t id) {
  char b[16];
  snprintf(b, sizeof b, "%04u:%04u", id & 0xFFFF, id >> 16);
  return b;
}

// The database, its manager slot and the running task, set up once.
struct Plant {
  kxt::TempDir dir;
  kxt::ShmScope shm;
  std::string app;
  int port = 0;
  int me = -1;
  std::unique_ptr<kxt::Child> task;
  bool ok = false;
};

Plant* plant() {
  static Plant* p = [] {
    auto* pl = new Plant;
    pl->app = pl->dir.path();
    pl->port = nwt::free_port(LANSEND_PATH);
    std::string app = pl->app;
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    setenv("KXAPP", app.c_str(), 1);
    setenv("KXNAME", "LANBENCH", 1);
    setenv("KXDOMAIN", "CONTROL", 1);
    setenv("KXUSER", "op", 1);
    std::filesystem::create_directories(app + "/net");
    std::filesystem::create_directories(app + "/CONTROL/ct");
    std::string hosts = "127.0.0.1 LOCALNODE\n", group = "G1 = ";
    for (int s = 0; s < kStations; s++) {
      hosts += "127.0.0." + std::to_string(11 + s) + " ST" + std::to_string(s) + "\n";
      group += (s ? ", st" : "st") + std::to_string(s);
    }
    kxt::write_file(app + "/hosts", hosts);
    kxt::write_file(app + "/services", "KXLAN " + std::to_string(pl->port) + "/tcp\n");
    kxt::write_file(app + "/net/local", "LOCALNODE\nRX = 30\n");
    kxt::write_file(app + "/net/groups", group + ";\n");
    setenv("KXHOSTS", (app + "/hosts").c_str(), 1);
    setenv("KXSERVICES", (app + "/services").c_str(), 1);
    // Every analog, float and marker tag published to the group.
    CtFile ct{};
    std::string ctdir = app + "/CONTROL/ct";
    if (ct_create(&ct, ctdir.c_str(), "netwharf.ct") != CT_OK) return pl;
    ct_add_table(&ct, "RECV", 1, NW_RECV_HEADER_SIZE, NW_RECV_RECORD_SIZE);
    uint8_t header[NW_RECV_HEADER_SIZE] = {};
    ct_write_table_header(&ct, header);
    uint32_t n = 0;
    auto add = [&](uint32_t id, const std::string& name) {
      NwRecvRecord r{id, "", ""};
      snprintf(r.name, sizeof r.name, "%s", name.c_str());
      uint8_t raw[NW_RECV_RECORD_SIZE];
      nw_encode_recv_record(raw, &r);
      ct_write_record(&ct, raw, n++);
    };
    for (int i = 0; i < kAnalogs; i++) add(analog_tag(i), "A" + std::to_string(i));
    for (int i = 0; i < kFloats; i++) add(float_tag(i), "F" + std::to_string(i));
    for (int s = 0; s < kStations; s++) add(marker_tag(s), "M" + std::to_string(s));
    if (ct_close(&ct) != CT_OK) return pl;
    // The stations' monitor tags, which the task updates on every pass.
    if (ct_create(&ct, ctdir.c_str(), "kxlanmon.ct") != CT_OK) return pl;
    ct_add_table(&ct, "KXLANMON", 1, 0, NW_MON_RECORD_SIZE);
    for (int st = 0; st < kStations; st++) {
      NwMonRecord mon{};
      snprintf(mon.station, sizeof mon.station, "ST%d", st);
      for (int k = 0; k < NW_MON_COUNT; k++) mon.ids[NW_MON_SLOT[k]] = monitor_tag(st, k);
      uint8_t raw[NW_MON_RECORD_SIZE];
      nw_encode_mon_record(raw, &mon);
      ct_write_record(&ct, raw, static_cast<uint32_t>(st));
    }
    if (ct_close(&ct) != CT_OK) return pl;
    kusr dom{};
    strcpy(dom.name, "CONTROL");
    dom.ninst = 1;
    ktype types[6];
    plant_types(types);
    types[1].max = kMonBase + NW_MON_MESSAGE * kStations + 4;
    types[2].max = kFloats + 4;
    types[3].max = 2 + kStations + 4;
    if (kx_create_rtdb(app.c_str(), app.c_str(), "LANBENCH", &dom, 1, types, 6, 2, 1, 0) < 0) return pl;
    static kproc tpl[KX_NSLOTS];
    plant_slots(tpl, {"overseer", "NETWHARF"});
    tpl[1].stat_tag = tag(1, 1);
    tpl[1].msg_tag = tag(3, 1);
    if (kx_init_app("LANBENCH", "CONTROL", "op", tpl) != 0) return pl;
    pl->me = kx_proc_init_app("overseer", "bench manager", "LANBENCH", "CONTROL", "op");
    if (pl->me != 0) return pl;
    pl->task = std::make_unique<kxt::Child>(std::vector<std::string>{NETWHARF_PATH});
    uint32_t status = tag(1, 1);
    pl->ok = kxt::wait_until([&] {
      int16_t v = 0;
      kx_read(pl->me, &status, 1, &v);
      return v == 1;
    });
    return pl;
  }();
  return p;
}

struct Shape {
  int type;  // 1 ANALOG, 2 FLOAT
  int stations;
  int ack;
};

Shape shape(const benchmark::State& state) {
  return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2))};
}

int values_per_packet(int type) { return type == 2 ? kFloats : kAnalogs; }

std::string stream_ids(int type) {
  std::string ids;
  for (int i = 0; i < values_per_packet(type); i++)
    ids += (i ? "," : "") + id_text(type == 2 ? float_tag(i) : analog_tag(i));
  return ids;
}

void set_counters(benchmark::State& state, const Shape& sh) {
  double values = static_cast<double>(kPacketsPerRun / sh.stations * sh.stations) * values_per_packet(sh.type);
  state.counters["values/s"] =
      benchmark::Counter(values * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// lansend stations through NETWHARF into the database.
void BM_Netwharf(benchmark::State& state) {
  Plant* pl = plant();
  if (!pl->ok) {
    state.SkipWithError("no receive task");
    return;
  }
  Shape sh = shape(state);
  int packets = kPacketsPerRun / sh.stations;
  int16_t run = 0;
  for (auto _ : state) {
    run++;
    std::vector<std::unique_ptr<kxt::Child>> st;
    for (int s = 0; s < sh.stations; s++) {
      std::string from = "127.0.0." + std::to_string(11 + s);
      st.push_back(std::make_unique<kxt::Child>(std::vector<std::string>{
          LANSEND_PATH, "--from", from, "--to", "127.0.0.1", "--port", std::to_string(pl->port),
          "connect:intel:0x403:512:" + std::to_string(sh.ack), "ids:" + stream_ids(sh.type), "say:ready",
          "stdin", "stream:" + std::to_string(sh.type) + ":" + std::to_string(packets),
          "values:1:" + id_text(marker_tag(s)) + "=" + std::to_string(run), "close"}));
    }
    for (auto& c : st)
      if (!c->wait_line("ready")) {
        state.SkipWithError("station did not connect");
        return;
      }
    auto t0 = std::chrono::steady_clock::now();
    for (auto& c : st) c->send_line("go");
    std::vector<uint32_t> markers;
    for (int s = 0; s < sh.stations; s++) markers.push_back(marker_tag(s));
    std::vector<int16_t> got(markers.size());
    bool done = kxt::wait_until([&] {
      kx_read(pl->me, markers.data(), static_cast<int>(markers.size()), got.data());
      for (int16_t v : got)
        if (v != run) return false;
      return true;
    });
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    for (auto& c : st) c->wait();
    if (!done) {
      state.SkipWithError("values did not arrive");
      return;
    }
  }
  set_counters(state, sh);
}

// Reads exactly n bytes; false at the end of the connection or an error.
bool read_full(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = recv(fd, p + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// A TCP sink reading the same stream: the two-byte port message, then
// LENGTH + packet, the values copied out of each entry; an ACK per packet
// when asked. Counts values until the peer closes.
void sink_connection(int fd, bool ack, std::atomic<long>* values) {
  uint8_t buf[512];
  int16_t out[kAnalogs];
  double fout[kFloats];
  long n = 0;
  if (!read_full(fd, buf, 2)) return;
  uint8_t ackh[12] = {0xAA, 0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0x55};
  for (;;) {
    if (!read_full(fd, buf, 12)) break;
    uint32_t len = static_cast<uint32_t>(buf[7]) << 24 | buf[8] << 16 | buf[9] << 8 | buf[10];
    if (buf[0] != 0xAA || buf[2] != 8 || len < 12 || len > sizeof buf || !read_full(fd, buf, len)) break;
    int type = buf[2] & 0x7F, cnt = buf[3] << 8 | buf[4];
    int width = type == 2 ? 8 : 2;
    if (12 + cnt * (width + 4) > static_cast<int>(len)) break;
    for (int j = 0; j < cnt; j++) {
      const uint8_t* e = buf + 12 + j * (width + 4);
      if (width == 8) memcpy(&fout[j % kFloats], e, 8);
      else memcpy(&out[j % kAnalogs], e, 2);
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(fout);
    n += cnt;
    if (ack && send(fd, ackh, 12, MSG_NOSIGNAL) != 12) break;
  }
  values->fetch_add(n);
  close(fd);
}

void BM_RawSink(benchmark::State& state) {
  Shape sh = shape(state);
  int packets = kPacketsPerRun / sh.stations;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 16) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    state.SkipWithError("no listening socket");
    close(lfd);
    return;
  }
  std::string port = std::to_string(ntohs(a.sin_port));
  for (auto _ : state) {
    std::vector<std::unique_ptr<kxt::Child>> st;
    std::vector<std::thread> readers;
    std::atomic<long> values{0};
    for (int s = 0; s < sh.stations; s++) {
      st.push_back(std::make_unique<kxt::Child>(std::vector<std::string>{
          LANSEND_PATH, "--to", "127.0.0.1", "--port", port, "ids:" + stream_ids(sh.type),
          "ackmode:" + std::to_string(sh.ack), "say:ready", "stdin",
          "stream:" + std::to_string(sh.type) + ":" + std::to_string(packets), "close"}));
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      readers.emplace_back(sink_connection, fd, sh.ack != 0, &values);
    }
    for (auto& c : st) c->wait_line("ready");
    auto t0 = std::chrono::steady_clock::now();
    for (auto& c : st) c->send_line("go");
    for (auto& r : readers) r.join();
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    for (auto& c : st) c->wait();
    if (values.load() != static_cast<long>(packets) * sh.stations * values_per_packet(sh.type)) {
      state.SkipWithError("sink lost values");
      break;
    }
  }
  close(lfd);
  set_counters(state, sh);
}

void BM_KxWrite(benchmark::State& state) {
  Plant* pl = plant();
  if (!pl->ok) {
    state.SkipWithError("no database");
    return;
  }
  uint32_t ids[kAnalogs];
  int16_t vals[kAnalogs];
  for (int i = 0; i < kAnalogs; i++) ids[i] = analog_tag(i);
  int16_t p = 0;
  for (auto _ : state) {
    p++;
    for (int i = 0; i < kAnalogs; i++) vals[i] = static_cast<int16_t>((p + i) & 0x7FFF);
    if (kx_write(pl->me, ids, kAnalogs, vals) != 0) {
      state.SkipWithError("kx_write failed");
      break;
    }
  }
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(kAnalogs) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

constexpr int kSamples = 1000;

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void report_latency(benchmark::State& state, std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
}

void BM_NetwharfLatency(benchmark::State& state) {
  Plant* pl = plant();
  if (!pl->ok) {
    state.SkipWithError("no receive task");
    return;
  }
  uint32_t id = analog_tag(0);
  std::vector<int64_t> woke, lat;
  std::vector<std::string> argv = {LANSEND_PATH, "--nodelay", "--from", "127.0.0.11", "--to", "127.0.0.1",
                                   "--port", std::to_string(pl->port), "connect:intel", "say:ready"};
  for (int k = 1; k <= kSamples; k++) {
    argv.push_back("stdin");
    argv.push_back("stamp");
    argv.push_back("values:1:" + id_text(id) + "=" + std::to_string(k));
  }
  argv.push_back("close");
  for (auto _ : state) {
    kxt::Child s(argv);
    int16_t v = 0;
    kx_read(pl->me, &id, 1, &v);  // clears the change bit
    if (!s.wait_line("ready")) {
      state.SkipWithError("station did not connect");
      return;
    }
    for (int k = 1; k <= kSamples; k++) {
      s.send_line("go");
      do {
        uint32_t index = 0;
        if (kx_change_wait(pl->me, &id, 1, &index, &v) < 0) {
          state.SkipWithError("kx_change_wait failed");
          return;
        }
      } while (v != k);
      woke.push_back(now_ns());
    }
    s.wait();
    // The station's stamps, in order, against the wake-ups.
    const std::string& out = s.output();
    size_t pos = 0;
    for (int k = 0; k < kSamples; k++) {
      pos = out.find("stamp ", pos);
      if (pos == std::string::npos) break;
      lat.push_back(woke[static_cast<size_t>(k)] - std::stoll(out.substr(pos + 6)));
      pos += 6;
    }
    woke.clear();
  }
  if (lat.empty()) {
    state.SkipWithError("no stamps");
    return;
  }
  report_latency(state, lat);
}

// Shared with the forked waiter: its announcement that it is about to
// sleep, the acknowledgement of each wake-up, the stamp before each write
// and the samples.
struct WakeArea {
  uint32_t ready;
  uint32_t pong;
  int64_t sent_ns;
  int64_t samples[kSamples];
};

void BM_KernelWakeLatency(benchmark::State& state) {
  Plant* pl = plant();
  if (!pl->ok) {
    state.SkipWithError("no database");
    return;
  }
  void* mem = mmap(nullptr, sizeof(WakeArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    state.SkipWithError("no shared area");
    return;
  }
  auto* w = static_cast<WakeArea*>(mem);
  uint32_t id = wake_tag();
  std::vector<int64_t> lat;
  for (auto _ : state) {
    memset(w, 0, sizeof *w);
    pid_t pid = fork();
    if (pid == 0) {
      int tid = kx_proc_init_app("waiter", "wake latency", "LANBENCH", "CONTROL", "op");
      int16_t v = 0;
      kx_read(tid, &id, 1, &v);  // starts from a clear change bit
      int bad = tid < 0;
      for (int k = 0; k < kSamples && !bad;) {
        __atomic_store_n(&w->ready, 1, __ATOMIC_SEQ_CST);
        uint32_t index = 0;
        int r = kx_change_wait(tid, &id, 1, &index, &v);
        int64_t t1 = now_ns();
        if (r != 0) {
          bad = kx_errno(tid) != KX_ENOCHANGE;  // woken with nothing changed: wait again
          continue;
        }
        w->samples[k++] = t1 - __atomic_load_n(&w->sent_ns, __ATOMIC_SEQ_CST);
        __atomic_store_n(&w->ready, 0, __ATOMIC_SEQ_CST);
        kxos_event_set(&w->pong);
      }
      if (tid >= 0) kx_proc_exit(tid);
      _exit(bad);
    }
    int16_t val = 0;
    kx_read(pl->me, &id, 1, &val);
    bool ok = pid > 0;
    for (int k = 0; k < kSamples && ok; k++) {
      while (!__atomic_load_n(&w->ready, __ATOMIC_SEQ_CST)) {
      }
      // Lets the waiter get into its sleep, so that every sample is a wake-up.
      for (int64_t until = now_ns() + 50000; now_ns() < until;) {
      }
      val = static_cast<int16_t>((val + 1) & 0x7FFF);
      __atomic_store_n(&w->sent_ns, now_ns(), __ATOMIC_SEQ_CST);
      ok = kx_write(pl->me, &id, 1, &val) == 0;
      if (ok) kxos_event_wait(&w->pong);
    }
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    if (!ok || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("the waiter failed");
      break;
    }
    lat.assign(w->samples, w->samples + kSamples);
  }
  munmap(mem, sizeof(WakeArea));
  if (!lat.empty()) report_latency(state, lat);
}

// One 30-byte message echoed over loopback TCP (TCP_NODELAY on both ends).
void BM_TcpRoundTrip(benchmark::State& state) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 1);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("no connection");
    close(c);
    close(lfd);
    return;
  }
  int srv = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(srv, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread echo([&] {
    uint8_t m[30];
    while (read_full(srv, m, sizeof m) && send(srv, m, sizeof m, MSG_NOSIGNAL) == 30) {
    }
  });
  std::vector<int64_t> lat;
  uint8_t m[30] = {};
  for (auto _ : state) {
    for (int k = 0; k < kSamples; k++) {
      int64_t t0 = now_ns();
      if (send(c, m, sizeof m, MSG_NOSIGNAL) != 30 || !read_full(c, m, sizeof m)) break;
      lat.push_back(now_ns() - t0);
    }
  }
  shutdown(c, SHUT_RDWR);
  echo.join();
  close(c);
  close(srv);
  close(lfd);
  if (lat.empty()) {
    state.SkipWithError("no round trips");
    return;
  }
  report_latency(state, lat);
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"type", "stations", "ack"});
  for (int type : {1, 2})
    for (int stations : {1, kStations})
      for (int ack : {0, 1}) b->Args({type, stations, ack});
  b->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Netwharf)->Apply(shapes);
BENCHMARK(BM_RawSink)->Apply(shapes);
BENCHMARK(BM_KxWrite);
BENCHMARK(BM_NetwharfLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelWakeLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Plant* pl = plant();
  if (pl->task) {
    kx_set_term_flag(pl->me, "NETWHARF");
    pl->task->wait();
  }
  if (pl->me >= 0) kx_exit_app(pl->me);
  delete pl;  // its temporary application folder and shared objects go with it
  benchmark::Shutdown();
  return 0;
}
