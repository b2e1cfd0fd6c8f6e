// Database lifecycle with real processes: creation, enumeration, attach,
// removal, the critical section, the heap, segments and the getters.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kx_int.h"
#include "kernel/tests/plant_test.h"
#include "platform/os/kxos.h"
#include "testing/kxtest.h"

namespace {

const char kLongDir[] = "/tmp/01234567890123456789012345678901234567890123456789012345678";
static_assert(sizeof kLongDir == 65, "a directory of 64 characters");

struct Db : ::testing::Test {
  kxt::ShmScope shm;
  kusr dom[2];
  ktype types[6];
  void SetUp() override {
    plant_domains(dom);
    plant_types(types);
  }
  void TearDown() override {
    kx_unmap_kgd();
    EXPECT_TRUE(shm.leftovers().empty());
  }
  int create(const char* name = "PLANT", int flags = 0) {
    return kx_create_rtdb("/tmp/pgm", "/tmp/app", name, dom, 2, types, 6, 2, 0, flags);
  }
};

// A child forked by a process that has the database (no exec) ends by
// exit(): its parent's hold on the database stays. Another process then
// attaches, writes and leaves, twice: the parent still reads its own value
// and the other's, so both came to its database, and when the parent leaves
// as the last holder nothing is left.
TEST_F(Db, ForkedChildLeavesItsParentsDatabaseAlone) {
  const std::string mine = std::to_string(tag(LNG, 0)), theirs = std::to_string(tag(LNG, 1));
  kxt::Child parent({KX_HELPER_KX_PLANT, "fork", mine, theirs});
  ASSERT_TRUE(parent.wait_line("child left")) << parent.output();
  for (int v : {1111, 2222}) {
    kxt::Child writer({KX_HELPER_KX_TAGGER, "write", "writer", std::to_string(tag(ANA, 0)), "7", theirs,
                       std::to_string(v)},
                      kControlEnv);
    ASSERT_TRUE(writer.wait_line("wrote 0 long " + std::to_string(v))) << writer.output();
    EXPECT_EQ(writer.wait().code, 0);
    parent.send_line("read");
    EXPECT_TRUE(parent.wait_line("values 4711 " + std::to_string(v) + " (0 0)")) << parent.output();
  }
  parent.send_line("end");
  EXPECT_EQ(parent.wait().code, 0);
}

// A child forked by an attached process (no exec) registers a task through
// the database it inherited; then its parent leaves, by exit() or killed.
// The child's task still writes and reads; a third process attaches,
// registers, writes and leaves, and the task reads its value; once the task
// has left too, nothing is left in /dev/shm.
TEST_F(Db, ForkedChildsTaskKeepsTheDatabaseWhenItsParentLeaves) {
  struct Case {
    const char* how;
    bool exited;  // the parent ends by exit(0), else by SIGKILL
  };
  const Case cases[] = {{"exit", true}, {"kill", false}};
  const std::string a = std::to_string(tag(LNG, 0)), b = std::to_string(tag(LNG, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    kxt::Child parent({KX_HELPER_KX_PLANT, "fork-task", a, b, c.how});
    ASSERT_TRUE(parent.wait_line("parent leaves")) << parent.output();
    kxt::ExitStatus st = parent.wait();
    EXPECT_EQ(st.exited, c.exited);
    EXPECT_EQ(c.exited ? st.code : st.signal, c.exited ? 0 : SIGKILL);
    int tid = -1, worker = -1;
    size_t at = parent.output().find("worker registered");
    ASSERT_NE(at, std::string::npos) << parent.output();
    ASSERT_EQ(sscanf(parent.output().c_str() + at, "worker registered %d pid %d", &tid, &worker), 2);
    ASSERT_GE(tid, 0) << parent.output();
    parent.send_line("write 1111");
    EXPECT_TRUE(parent.wait_line("worker values 1111 0 (0 0 0)")) << parent.output();
    kxt::Child writer({KX_HELPER_KX_TAGGER, "write", "writer", std::to_string(tag(ANA, 0)), "7", b, "2222"},
                      kControlEnv);
    EXPECT_TRUE(writer.wait_line("wrote 0 long 2222")) << writer.output();
    EXPECT_EQ(writer.wait().code, 0);
    parent.send_line("write 3333");
    EXPECT_TRUE(parent.wait_line("worker values 3333 2222 (0 0 0)")) << parent.output();
    parent.send_line("end");
    EXPECT_TRUE(kxt::wait_until([&] {
      char state = kxt::proc_state(worker);
      return state == 0 || state == 'Z' || state == 'X';
    }));
    EXPECT_TRUE(shm.leftovers().empty());
  }
}

// Rows of a segment dump: number -> (base, size).
struct SegRow {
  unsigned num;
  unsigned long base, size, used, free;
};
std::vector<SegRow> seg_rows(const std::string& text) {
  std::vector<SegRow> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    SegRow r;
    if (sscanf(line.c_str(), "%u: x%lX %lu %lu %lu", &r.num, &r.base, &r.size, &r.used, &r.free) == 5)
      rows.push_back(r);
  }
  return rows;
}

// The end-to-end run: A creates, B enumerates, attaches and leaves, A exits.
TEST_F(Db, PlantCreateFindAttachRemove) {
  {
    kxt::Child a({KX_HELPER_KX_PLANT, "create", "PLANT"});
    ASSERT_TRUE(a.wait_line("created 0"));
    kxt::Child b({KX_HELPER_KX_PLANT, "attach", "PLANT", "PANEL", "op1"});
    ASSERT_TRUE(b.wait_line("found 0 app /tmp/app version 660"));
    ASSERT_TRUE(b.wait_line("Tavolan Linux version 6.96"));
    ASSERT_TRUE(b.wait_line("Tavolan real-time kernel"));
    ASSERT_TRUE(b.wait_line("instance 1"));
    ASSERT_TRUE(b.wait_line("Dump of Kernel Segment Table:"));
    b.send_line("go");
    ASSERT_TRUE(b.wait_line("exit 0"));
    EXPECT_EQ(b.wait().code, 0);
    auto rows = seg_rows(b.output());
    ASSERT_EQ(rows.size(), 2u);
    // Derived sizes as the kernel computes them, then the predicted heap.
    ktype t[6];
    plant_types(t);
    const unsigned ks[6] = {0, 2, 8, 8, 4, 20};
    for (int i = 0; i < 6; ++i) t[i].ksize = static_cast<uint16_t>(ks[i]);
    EXPECT_EQ(rows[0].base, 0x20000000ul);
    EXPECT_EQ(rows[0].free, 0ul);
    EXPECT_EQ(rows[1].size, plant_heap_size(t, 6, 4));
    EXPECT_EQ(rows[1].used, rows[1].size);
    EXPECT_EQ(rows[1].base, ((rows[0].base + rows[0].size) & ~0xFFFFul) + 0x10000);
    // B removed it: nobody finds it any more, but A still holds the objects.
    kxt::Child f({KX_HELPER_KX_PLANT, "find", "PLANT"});
    EXPECT_TRUE(f.wait_line("not found -42"));
    f.wait();
    EXPECT_FALSE(shm.leftovers().empty());
    a.send_line("go");
    EXPECT_EQ(a.wait().code, 0);
  }
  EXPECT_TRUE(shm.leftovers().empty());
}

TEST_F(Db, PlantSurvivesKillNine) {
  {
    kxt::Child a({KX_HELPER_KX_PLANT, "create", "PLANT"});
    ASSERT_TRUE(a.wait_line("created 0"));
    kxt::Child b({KX_HELPER_KX_PLANT, "attach", "PLANT", "PANEL", "op1"});
    ASSERT_TRUE(b.wait_line("instance 1"));
    a.kill(SIGKILL);
    b.kill(SIGKILL);
    a.wait();
    b.wait();
  }
  EXPECT_FALSE(shm.leftovers().empty());
  // Every holder died: the name and the number are free again.
  EXPECT_EQ(create(), 0);
  char name[16];
  EXPECT_EQ(kx_get_name(name, sizeof name), 0);
  EXPECT_STREQ(name, "PLANT");
}

TEST_F(Db, NameTakenByLiveDatabase) {
  kxt::Child a({KX_HELPER_KX_PLANT, "create", "PLANT"});
  ASSERT_TRUE(a.wait_line("created 0"));
  EXPECT_EQ(create("plant"), -KX_EEXIST);  // names compare without case
  EXPECT_EQ(kx_get_nsegs(), 0);
  EXPECT_EQ(create("OTHER"), 1);
  a.send_line("go");
  a.wait();
}

TEST_F(Db, CreationRefusals) {
  struct {
    const char* what;
    const char* name;
    const char* app;
    int ntypes;
    int bad_usize;  // user size given to type 1, 0 = keep
    int result;
  } cases[] = {
      {"empty type table", "PLANT", "/tmp/app", 0, 0, -KX_ENOADJUST},
      {"name longer than its field", "ABCDEFGHIJKLMNOP", "/tmp/app", 6, 0, -KX_ENULL},
      {"name with a slash", "A/B", "/tmp/app", 6, 0, -KX_ENULL},
      {"directory longer than its field", "PLANT", kLongDir, 6, 0, -KX_ENULL},
      {"odd numeric size", "PLANT", "/tmp/app", 6, 3, -KX_EBADTAG},
  };
  for (auto& c : cases) {
    plant_types(types);
    std::string app = c.app;
    if (c.bad_usize) types[1].usize = static_cast<uint16_t>(c.bad_usize);
    EXPECT_EQ(kx_create_rtdb("/tmp/pgm", app.c_str(), c.name, dom, 2, types, c.ntypes, 0, 0, 0), c.result)
        << c.what;
    EXPECT_EQ(kx_get_nsegs(), 0) << c.what;  // nothing current
    EXPECT_TRUE(shm.leftovers().empty()) << c.what;
  }
}

TEST_F(Db, TypeTableLimits) {
  std::vector<ktype> t(200);
  for (int i = 0; i < 200; ++i) {
    char n[16];
    snprintf(n, sizeof n, "T%d", i);
    t[i] = type_rec(KX_KIND_NUMERIC, 1, 2, KX_LT_ANALOG, 0, n);
  }
  EXPECT_EQ(kx_create_rtdb("/tmp/pgm", "/tmp/app", "PLANT", dom, 2, t.data(), 200, 0, 0, 0), -KX_ETYPES);
  EXPECT_TRUE(shm.leftovers().empty());
  ASSERT_EQ(kx_create_rtdb("/tmp/pgm", "/tmp/app", "PLANT", dom, 2, t.data(), 199, 0, 0, 0), 0);
  EXPECT_EQ(kx_get_ntypes(), 199);
  ktype got;
  memset(&got, 0, sizeof got);
  ASSERT_EQ(kx_get_type(198, &got), 0);
  EXPECT_STREQ(got.name, "T198");
  EXPECT_EQ(+got.ksize, 2);
  EXPECT_EQ(kx_get_type(199, &got), -1);
  // The derived sizes went back into the caller's table.
  EXPECT_EQ(+t[0].chg_size, 8u);
  EXPECT_EQ(+t[0].val_size, 6u);
}

TEST_F(Db, TooManyDatabases) {
  // 32 live headers held by this process (their contents must stay as they are).
  std::vector<int> fds;
  for (int n = 0; n < KX_MAX_RTDB; ++n) {
    char name[32];
    kx_name_header(name, sizeof name, n);
    int fd = -1;
    ASSERT_EQ(kxos_obj_create(name, 4096, 0600, &fd), KXOS_OK);
    ASSERT_EQ(pwrite(fd, "XYZ", 3, 170), 3);
    fds.push_back(fd);
  }
  {
    kxt::Child c({KX_HELPER_KX_PLANT, "try-create", "PLANT"});
    EXPECT_TRUE(c.wait_line("KER: Too many applications running"));
    EXPECT_TRUE(c.wait_line("created -2"));
    c.wait();
  }
  for (int n = 0; n < KX_MAX_RTDB; ++n) {
    char name[32], got[4] = {0};
    kx_name_header(name, sizeof name, n);
    EXPECT_EQ(pread(fds[n], got, 3, 170), 3);
    EXPECT_STREQ(got, "XYZ");
    kxos_obj_close(name, fds[n]);
  }
}

TEST_F(Db, AttachAndLeave) {
  ASSERT_EQ(create(), 0);
  static kproc tpl[KX_NSLOTS];
  memset(tpl, 0, sizeof tpl);
  strcpy(tpl[0].name, "overseer");
  tpl[0].status = 1;
  tpl[0].priority = 7;
  tpl[4].ctrl_tag = 0x00020001;
  EXPECT_EQ(kx_init_app("PLANT", "control", "op", tpl), 0);
  EXPECT_EQ(kx_init_app("PLANT", "CONTROL", "op2", tpl), -KX_ENOSLOT);
  EXPECT_EQ(kx_init_app("PLANT", "PANEL", "a", tpl), 1);
  EXPECT_EQ(kx_init_app("PLANT", "PANEL", "A", tpl), -KX_EACTIVE);
  EXPECT_EQ(kx_init_app("PLANT", "PANEL", "b", tpl), 2);
  EXPECT_EQ(kx_init_app("PLANT", "PANEL", "c", tpl), 3);
  EXPECT_EQ(kx_init_app("PLANT", "PANEL", "d", tpl), -KX_ENOSLOT);
  EXPECT_EQ(kx_init_app("PLANT", "PANEL", "0123456789abcdef", tpl), -KX_ENULL);
  EXPECT_EQ(kx_init_app("NOSUCH", "PANEL", "x", tpl), -KX_ENORTDB);
  const kinst* in = kx_kinst();
  EXPECT_EQ(+in[0].domain, 0u);
  EXPECT_EQ(+in[3].domain, 1u);
  EXPECT_STREQ(in[0].procs[0].name, "overseer");
  EXPECT_EQ(+in[0].procs[0].priority, 7);
  EXPECT_EQ(+in[0].procs[0].nsegs, 1);
  EXPECT_EQ(+in[0].procs[4].ctrl_tag, 0x00020001u);
  EXPECT_EQ(+in[0].procs[4].sig_enabled, 3u);
  EXPECT_EQ(+kx_g.hdr->attached, 4u);
  // Leaving a non-zero instance while others remain keeps the database.
  EXPECT_EQ(kx_exit_app(2 << 8), 0);
  EXPECT_EQ(kx_exit_app(2 << 8), -1);
  EXPECT_EQ(kx_exit_app(1 << 8), 0);
  EXPECT_EQ(kx_exit_app(3 << 8), 0);
  EXPECT_EQ(kx_get_nsegs(), 2);
  // The last one out removes it.
  EXPECT_EQ(kx_exit_app(0), 0);
  EXPECT_EQ(kx_get_nsegs(), 0);
}

TEST_F(Db, DeleteLeavesAttachedDatabase) {
  ASSERT_EQ(create(), 0);
  static kproc tpl[KX_NSLOTS];
  ASSERT_EQ(kx_init_app("PLANT", "PANEL", "a", tpl), 1);
  EXPECT_EQ(kx_delete_rtdb(0), 0);
  EXPECT_EQ(kx_get_nsegs(), 2);  // still there
  EXPECT_EQ(kx_exit_app(1 << 8), 0);
  EXPECT_EQ(kx_delete_rtdb(0), -1);  // gone already
}

TEST_F(Db, EnumerationIndexes) {
  int idx = 5;
  EXPECT_EQ(kx_map_firstkgd(nullptr), -KX_EINVAL);
  EXPECT_EQ(kx_map_firstkgd(&idx), -KX_ENORTDB);
  EXPECT_EQ(idx, 32);
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(kx_map_nextkgd(&idx), -KX_EACTIVE);
}

TEST_F(Db, AnotherWindowRefusesToAttach) {
  {
    kxt::Child a({KX_HELPER_KX_PLANT, "create", "PLANT"}, {"KXDLLBASE=30000000"});
    ASSERT_TRUE(a.wait_line("created 0"));
    ASSERT_TRUE(a.wait_line("header x30000000"));
    // Another window: enumeration still reads the fixed fields, attach refuses.
    kxt::Child f({KX_HELPER_KX_PLANT, "find", "PLANT"});
    EXPECT_TRUE(f.wait_line("found 0 app /tmp/app"));
    f.wait();
    kxt::Child b({KX_HELPER_KX_PLANT, "attach", "PLANT", "PANEL", "op"});
    EXPECT_TRUE(b.wait_line("instance -3"));
    b.wait();
    // The same window attaches.
    kxt::Child c({KX_HELPER_KX_PLANT, "attach", "PLANT", "PANEL", "op"}, {"KXDLLBASE=30000000"});
    EXPECT_TRUE(c.wait_line("instance 1"));
    c.send_line("go");
    EXPECT_EQ(c.wait().code, 0);
    a.send_line("go");
    a.wait();
  }
}

TEST_F(Db, ObjectModes) {
  struct {
    int flags;
    unsigned mode;
  } cases[] = {{0, 0600}, {KX_FLAG_OPEN, 0660}};
  for (auto& c : cases) {
    ASSERT_EQ(create("PLANT", c.flags), 0);
    auto names = shm.leftovers();
    EXPECT_EQ(names.size(), 3u);  // header, heap segment, sync object
    for (auto& n : names) {
      struct stat st;
      ASSERT_EQ(stat(("/dev/shm/" + n).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode) << n;
    }
    kx_unmap_kgd();
  }
}

TEST_F(Db, SegmentsAlignAndRoundUp) {
  ASSERT_EQ(create(), 0);
  kgd* h = kx_g.hdr;
  uint32_t end = h->end_addr;
  uint32_t base = kx_add_segment(1001);
  ASSERT_NE(base, 0u);
  EXPECT_EQ(base % 65536, 0u);
  EXPECT_EQ(base, (end & ~0xFFFFu) + 0x10000u);
  kseginfo s;
  ASSERT_EQ(kx_get_seg(2, &s), 0);
  EXPECT_EQ(+s.size, 1002u);
  EXPECT_EQ(+s.free, 1002u);
  EXPECT_EQ(+h->end_addr, base + 1002);
  // Text storage carves from the first segment with room.
  EXPECT_EQ(kx_text_carve(2), base);
  EXPECT_EQ(kx_text_carve(1000), base + 2);
  // No room left and the extra text segments allowed (2): a new one.
  uint32_t t = kx_text_carve(10);
  EXPECT_EQ(t % 65536, 0u);
  ASSERT_EQ(kx_get_seg(3, &s), 0);
  EXPECT_EQ(+s.size, 65536u);
  EXPECT_EQ(+s.used, 10u);
}

TEST_F(Db, HeapTakesExactBlockWhole) {
  ASSERT_EQ(create(), 0);
  ASSERT_EQ(kx_heap_add_segment(0), 0);  // a later heap segment: 2,048,000 bytes
  kseginfo s;
  ASSERT_EQ(kx_get_seg(2, &s), 0);
  EXPECT_EQ(+s.size, 2048000u);
  const uint32_t block = 2048000 - 28;  // its single free block's data size
  EXPECT_EQ(kx_heap_alloc(block - 19), 0u);  // n + 19: too small
  uint32_t a = kx_heap_alloc(block - 20);    // n + 20: taken whole
  ASSERT_NE(a, 0u);
  EXPECT_EQ(kx_heap_alloc(1), 0u);
  kx_heap_free(a);
  // Splits and merges give the whole block back.
  uint32_t x = kx_heap_alloc(100), y = kx_heap_alloc(200), z = kx_heap_alloc(300);
  ASSERT_TRUE(x && y && z);
  memset(kx_at<char>(y), 0x5A, 200);
  kx_heap_free(x);
  kx_heap_free(z);
  kx_heap_free(y);
  EXPECT_EQ(kx_heap_alloc(block - 20), a);
  // Freed space reads as zero.
  EXPECT_EQ(kx_at<char>(y)[0], 0);
}

TEST_F(Db, CriticalSectionNestsUnderOneIdentity) {
  ASSERT_EQ(create(), 0);
  kgd* h = kx_g.hdr;
  uint32_t count = h->crit_count;
  ASSERT_EQ(kx_crit_enter(-1), 0);
  ASSERT_EQ(kx_crit_enter(-1), 0);
  EXPECT_EQ(+h->crit_count, count + 1);
  EXPECT_EQ(+h->crit_depth, 2u);
  EXPECT_EQ(+h->crit_pid, static_cast<uint32_t>(getpid()));
  kx_crit_leave(-1);
  EXPECT_EQ(+h->crit_depth, 1u);
  kx_crit_leave(-1);
  EXPECT_EQ(+h->crit_depth, 0u);
  EXPECT_EQ(+h->crit_tid, -1);
  EXPECT_EQ(+h->crit_pid, 0u);
  EXPECT_EQ(+h->hist_count, count + 1);
}

TEST_F(Db, CriticalSectionAfterHolderKilled) {
  ASSERT_EQ(create(), 0);
  kgd* h = kx_g.hdr;
  // The dead holder must differ from us by its start time alone. A child
  // started within our own start tick shares ours, and then the kernel
  // rightly takes the section as already held by us: such a child is
  // replaced until one has started in a later tick.
  uint64_t dead_start = 0;
  const kxt::HangDeadline give_up(kxt::kHangGuard);
  for (;;) {
    kxt::Child c({KX_HELPER_KX_INNER, "crit", "0"});
    ASSERT_TRUE(c.wait_line("inside"));
    dead_start = kxos_proc_start(c.pid());
    EXPECT_EQ(+h->crit_pid, static_cast<uint32_t>(c.pid()));
    c.kill(SIGKILL);
    c.wait();
    if (dead_start != kxos_self_start()) break;
    ASSERT_FALSE(give_up.passed()) << "every child started in our own tick";
  }
  ASSERT_NE(dead_start, 0u);
  // Pretend our pid was the dead owner's: a reused pid must not count.
  h->crit_pid = static_cast<uint32_t>(getpid());
  kx_g.sync->crit_holder_pid = static_cast<uint32_t>(getpid());
  kx_g.sync->crit_holder_start = dead_start;
  uint32_t count = h->crit_count;
  ASSERT_EQ(kx_crit_enter(-1), 0);
  EXPECT_EQ(+h->crit_count, count + 1);  // a real acquisition
  EXPECT_EQ(+h->crit_depth, 1u);
  EXPECT_EQ(+h->crit_pid, static_cast<uint32_t>(getpid()));
  kx_crit_leave(-1);
  EXPECT_EQ(+h->crit_pid, 0u);
  EXPECT_EQ(+h->crit_tid, -1);
  ASSERT_EQ(kx_crit_enter(-1), 0);  // and it keeps working
  kx_crit_leave(-1);
}

TEST_F(Db, Getters) {
  {
    // Without a current database every getter fails; only the counts of
    // data types, segments and pools are 0, and there are always 31 slots.
    char b[128];
    uint32_t id = 0;
    kenv e;
    kproc p;
    kglobals g;
    kusr u;
    kinst k;
    kseginfo s;
    kmem m;
    ktype t;
    knewconfig nc;
    const int rcs[] = {kx_get_name(b, 4),         kx_get_version(),          kx_get_env(1, &e),
                       kx_get_ctrl_tag(1, &id),   kx_get_stat_tag(1, &id),   kx_get_msg_tag(1, &id),
                       kx_get_cmd_line(1, b),     kx_get_pgm_dir(0, b),      kx_get_app_dir(0, b),
                       kx_get_proc(1, &p),        kx_get_globals(&g),        kx_get_app_globals(0, &g),
                       kx_get_tag_info(&id, 1, nullptr, nullptr),            kx_get_kusr("PANEL", &u),
                       kx_get_nkusrs(),           kx_nth_kusr(0, &u),        kx_get_seg(0, &s),
                       kx_get_mem(0, &m),         kx_get_type(0, &t),        kx_get_kinst("PANEL", "op", &k),
                       kx_get_nkinsts(),          kx_nth_kinst(0, &k),       kx_set_kinst(0, 3, &k),
                       kx_last_newconfig(0, &nc), kx_errno(1)};
    for (size_t i = 0; i < sizeof rcs / sizeof rcs[0]; ++i) EXPECT_EQ(rcs[i], -1) << i;
    EXPECT_EQ(kx_get_ntypes(), 0);
    EXPECT_EQ(kx_get_nsegs(), 0);
    EXPECT_EQ(kx_get_nmems(), 0);
    EXPECT_EQ(kx_get_nprocs(), 31);
  }
  EXPECT_EQ(kx_get_name(nullptr, 4), -1);
  ASSERT_EQ(create(), 0);
  char buf[8];
  EXPECT_EQ(kx_get_name(buf, 4), 0);
  EXPECT_STREQ(buf, "PLA");
  EXPECT_EQ(kx_get_version(), 0x660);
  EXPECT_EQ(kx_get_nkusrs(), 2);
  EXPECT_EQ(kx_get_nkinsts(), 4);
  kusr u;
  EXPECT_EQ(kx_get_kusr("panel", &u), 0);
  EXPECT_STREQ(u.parent, "CONTROL");
  EXPECT_EQ(kx_nth_kusr(2, &u), -1);
  static kinst k;
  memset(&k, 0x77, sizeof k);
  EXPECT_EQ(kx_get_kinst("PANEL", "nobody", &k), -1);
  EXPECT_EQ(+k.domain, 0xFFFFFFFFu);
  EXPECT_EQ(+k.in_use, 0u);
  EXPECT_EQ(+k.procs[30].pid, 0u);
  static kproc tpl[KX_NSLOTS];
  ASSERT_EQ(kx_init_app("PLANT", "PANEL", "op", tpl), 1);
  memset(&k, 0, sizeof k);
  k.restart_req = 0x11;
  k.signal_req = 0x22;
  EXPECT_EQ(kx_set_kinst(1, 2, &k), 0);
  ASSERT_EQ(kx_get_kinst("PANEL", "OP", &k), 0);
  EXPECT_EQ(+k.in_use, 1u);
  EXPECT_EQ(+k.domain, 1u);
  EXPECT_EQ(+k.restart_req, 0u);
  EXPECT_EQ(+k.signal_req, 0x22u);
  ASSERT_EQ(kx_nth_kinst(1, &k), 0);
  EXPECT_STREQ(k.user, "op");
  knewconfig nc;
  ASSERT_EQ(kx_last_newconfig(0, &nc), 0);
  EXPECT_GE(+nc.time.year, 2000);
  EXPECT_EQ(+nc.value, 0);
  nc.value = 9;
  EXPECT_EQ(kx_last_newconfig(1, &nc), 0);
  memset(&nc, 0, sizeof nc);
  EXPECT_EQ(kx_last_newconfig(0, &nc), 0);
  EXPECT_EQ(+nc.value, 9);
  EXPECT_EQ(kx_last_newconfig(2, &nc), -1);
  char dir[64];
  EXPECT_EQ(kx_get_pgm_dir(0, dir), 0);
  EXPECT_STREQ(dir, "/tmp/pgm");
  char var[8];
  setenv("KXTESTVAR", "abc", 1);
  EXPECT_EQ(kx_getvar("KXTESTVAR", var, 4), var);
  EXPECT_STREQ(var, "abc");
  EXPECT_EQ(kx_getvar("KXTESTVAR", var, 3), nullptr);
  EXPECT_EQ(kx_exit_app(1 << 8), 0);
}

TEST_F(Db, DumpsNeverPassTheirBuffer) {
  ASSERT_EQ(create(), 0);
  char full[2048];
  ASSERT_EQ(kx_dump_types(full, sizeof full), 0);
  EXPECT_NE(strstr(full, "Dump of Kernel Data Type Table:\n"), nullptr);
  EXPECT_NE(strstr(full, "   5: x0003     2    22    20\r\n"), nullptr);
  ASSERT_EQ(kx_dump_segs(full, sizeof full), 0);
  size_t len = strlen(full);
  for (size_t cap : {size_t{1}, size_t{10}, len, len + 1}) {
    std::vector<char> b(cap + 16, '#');
    int rc = kx_dump_segs(b.data(), static_cast<int>(cap));
    EXPECT_EQ(rc, cap > len ? 0 : -1) << cap;
    EXPECT_LT(strlen(b.data()), cap);
    for (size_t i = cap; i < b.size(); ++i) ASSERT_EQ(b[i], '#') << cap;
  }
}

TEST_F(Db, CallerStridesAndCProgram) {
  ktype t[6];
  plant_types(t);
  const int want[6] = {2, 2, 8, KX_MSG_DESC_SIZE, 4, KX_MBX_DESC_SIZE};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(kx_caller_stride(&t[i]), want[i]) << i;
  EXPECT_EQ(kx_caller_stride(&t[0]) + kx_caller_stride(&t[1]) + kx_caller_stride(&t[3]), 16);
  t[0].kind = 9;
  EXPECT_EQ(kx_caller_stride(&t[0]), -1);
  EXPECT_EQ(kx_caller_stride(nullptr), -1);
  kxt::Child c({KX_HELPER_KX_C_PROGRAM});
  EXPECT_TRUE(c.wait_line("Tavolan Linux version 6.96"));
  EXPECT_TRUE(c.wait_line("stride 12"));
  EXPECT_EQ(c.wait().code, 0);
}

}  // namespace

namespace {

TEST_F(Db, EnumerationSkipsGaps) {
  std::vector<std::unique_ptr<kxt::Child>> owners;
  for (int i = 0; i < 4; ++i) {
    std::string name = "DB" + std::to_string(i);
    owners.push_back(std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_KX_PLANT, "create", name}));
    ASSERT_TRUE(owners.back()->wait_line("created " + std::to_string(i)));
  }
  for (int i : {1, 2}) {  // their only holders leave: the objects vanish
    owners[i]->send_line("go");
    EXPECT_EQ(owners[i]->wait().code, 0);
  }
  int idx = -1;
  ASSERT_EQ(kx_map_firstkgd(&idx), 0);
  EXPECT_EQ(idx, 0);
  char name[16];
  EXPECT_EQ(kx_get_name(name, sizeof name), 0);
  EXPECT_STREQ(name, "DB0");
  EXPECT_EQ(kx_unmap_kgd(), 0);
  ASSERT_EQ(kx_map_nextkgd(&idx), 0);
  EXPECT_EQ(idx, 3);
  EXPECT_EQ(kx_unmap_kgd(), 0);
  EXPECT_EQ(kx_map_nextkgd(&idx), -KX_ENORTDB);
  EXPECT_EQ(idx, 32);
  for (int i : {0, 3}) {
    owners[i]->send_line("go");
    owners[i]->wait();
  }
}

TEST_F(Db, SimultaneousCreatorsNeverShareANumber) {
  // Different names: every creator gets a number of its own.
  {
    std::vector<std::unique_ptr<kxt::Child>> c;
    for (int i = 0; i < 6; ++i)
      c.push_back(std::make_unique<kxt::Child>(
          std::vector<std::string>{KX_HELPER_KX_PLANT, "create", "P" + std::to_string(i)}));
    std::set<int> numbers;
    for (auto& x : c) {
      ASSERT_TRUE(x->wait_line("created"));
      int n = -1;
      sscanf(x->output().c_str() + x->output().find("created"), "created %d", &n);
      EXPECT_GE(n, 0);
      numbers.insert(n);
    }
    EXPECT_EQ(numbers.size(), 6u);
    for (auto& x : c) {
      x->send_line("go");
      EXPECT_EQ(x->wait().code, 0);
    }
  }
  EXPECT_TRUE(shm.leftovers().empty());
  // One name: exactly one creator wins, the others find it taken.
  {
    std::vector<std::unique_ptr<kxt::Child>> c;
    for (int i = 0; i < 4; ++i)
      c.push_back(std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_KX_PLANT, "create", "SAME"}));
    int won = 0, taken = 0;
    for (auto& x : c) {  // every creator has answered before the winner leaves
      ASSERT_TRUE(x->wait_line("created"));
      if (x->output().find("created 0") != std::string::npos) ++won;
      if (x->output().find("created -41") != std::string::npos) ++taken;
    }
    for (auto& x : c) {
      if (x->output().find("created 0") != std::string::npos) x->send_line("go");
      x->wait();
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(taken, 3);
  }
}

TEST_F(Db, UnmappableSegmentFailsAttach) {
  kxt::Child a({KX_HELPER_KX_PLANT, "create", "PLANT"});
  ASSERT_TRUE(a.wait_line("created 0"));
  // The heap segment disappears under the database.
  char seg[64];
  kx_name_segment(seg, sizeof seg, "PLANT", 0, 1);
  ASSERT_EQ(unlink(("/dev/shm/" + shm.prefix() + seg).c_str()), 0);
  static kproc tpl[KX_NSLOTS];
  EXPECT_EQ(kx_init_app("PLANT", "PANEL", "op", tpl), -KX_ENOMEM);
  static kinst k;
  EXPECT_EQ(kx_nth_kinst(1, &k), 0);
  EXPECT_EQ(+k.in_use, 0u);  // nothing attached
  kx_unmap_kgd();
  a.send_line("go");
  a.wait();
}

}  // namespace

namespace {

// A header object as a build of another layout leaves it in /dev/shm: its
// fixed part (name, application folder, state, layout word at their fixed
// offsets) in a file of a header's size, and a holder (a shared flock, as
// every holder of a shared object takes) unless its plant was killed.
struct ForeignHeader {
  std::string path;
  int fd = -1;
  ForeignHeader(const std::string& prefix, const std::string& object, const char* name, const char* app,
                uint16_t state, uint32_t layout, bool held) {
    path = "/dev/shm/" + prefix + object;
    std::string bytes(sizeof(kgd) + sizeof(kseg), '\0');
    memcpy(&bytes[offsetof(kgd, name)], name, strlen(name));
    memcpy(&bytes[offsetof(kgd, app_dir)], app, strlen(app));
    memcpy(&bytes[offsetof(kgd, state)], &state, 2);
    memcpy(&bytes[offsetof(kgd, layout)], &layout, 4);
    kxt::write_file(path, bytes);
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (held && fd >= 0) flock(fd, LOCK_SH);
  }
  ~ForeignHeader() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
};

std::string mark_hex(uint32_t mark) {
  char text[9];
  snprintf(text, sizeof text, "%08X", static_cast<unsigned>(mark));
  return text;
}

}  // namespace

// Every object of a database of this build is named with the build's layout
// mark, so that the name a build of another layout (or one before the mark
// was part of the names) looks for is not there. Headers of other builds,
// live, are found by kx_other_layouts with their name, application folder
// and mark: one of the names before the mark, one of a later layout's name,
// and one of this build's name whose header carries another mark; a header
// that nobody holds (its plant killed), one removed, and this build's own
// database are none. A database of such a name is refused by name at
// attach and at creation, never taken for absent.
TEST_F(Db, ObjectNamesCarryTheLayoutAndOtherLayoutsAreFoundAndRefusedByName) {
  ASSERT_EQ(create(), 0);
  const uint32_t mark = kx_layout_mark();
  const std::string tail = "_L" + mark_hex(mark);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string n = e.path().filename().string();
    if (n.compare(0, shm.prefix().size(), shm.prefix()) == 0 && n != shm.prefix() + "KXNT_LOCK")
      names.insert(n.substr(shm.prefix().size()));
  }
  EXPECT_EQ(names, (std::set<std::string>{"KXNT_KX000000" + tail, "PLANT_00_SYNC" + tail, "PLANT_00_SEG01" + tail}));

  const uint32_t later = mark ^ 0x5A5A5A5Au;
  const struct {
    const char* object;
    const char* name;
    const char* app;
    uint16_t state;
    uint32_t layout;
    bool held;
    bool found;
  } cases[] = {
      {"KXNT_KX000000", "OLDPLANT", "/apps/old", KX_STATE_READY, 0, true, true},
      {"KXNT_KX000001", "DEAD", "/apps/dead", KX_STATE_READY, 0, false, false},
      {"KXNT_KX000002", "GONE", "/apps/gone", KX_STATE_REMOVED, 0, true, false},
      {"", "LATER", "/apps/later", KX_STATE_STOPPING, later, true, true},
      {"", "MARKED", "/apps/marked", KX_STATE_READY, mark + 1, true, true},
      {"KXNT_KX000007_LNOTAMARK", "ODD", "/apps/odd", KX_STATE_READY, 0, true, false},
  };
  std::vector<std::unique_ptr<ForeignHeader>> headers;
  std::set<std::string> wanted;
  for (const auto& c : cases) {
    std::string object = c.object;
    if (object.empty()) object = "KXNT_KX00000" + std::to_string(headers.size()) + "_L" + mark_hex(c.layout == later ? later : mark);
    headers.push_back(std::make_unique<ForeignHeader>(shm.prefix(), object, c.name, c.app, c.state, c.layout, c.held));
    ASSERT_GE(headers.back()->fd, 0) << object;
    if (c.found) wanted.insert(std::string(c.name) + " " + c.app + " " + mark_hex(c.layout));
  }
  kx_other_db got[8];
  ASSERT_EQ(kx_other_layouts(got, 8), 3) << kx_refusal();
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.insert(std::string(got[i].name) + " " + got[i].app_dir + " " + mark_hex(got[i].layout));
  EXPECT_EQ(seen, wanted);
  EXPECT_EQ(kx_other_layouts(got, 1), 3);  // more than fit: counted all the same
  EXPECT_EQ(kx_other_layouts(nullptr, 1), -KX_EINVAL);
  // Nothing of them was changed or removed, the killed plant's header too.
  for (const auto& h : headers) EXPECT_TRUE(std::filesystem::exists(h->path)) << h->path;

  static kproc tpl[KX_NSLOTS];
  EXPECT_EQ(kx_init_app("later", "PANEL", "op", tpl), -KX_EOBJECTS);
  EXPECT_NE(std::string(kx_refusal()).find("database LATER was made by another version of the system"),
            std::string::npos)
      << kx_refusal();
  EXPECT_EQ(kx_init_app("DEAD", "PANEL", "op", tpl), -KX_ENORTDB);
  kx_unmap_kgd();
  EXPECT_EQ(create("OLDPLANT"), -KX_EOBJECTS);
  EXPECT_NE(std::string(kx_refusal()).find("database OLDPLANT was made by another version of the system"),
            std::string::npos)
      << kx_refusal();
}
