// Writes the application that the math-and-logic benchmark translates at
// build time: ct/pelda.ct with the tags IN and OUT (analog tags 0 and 1 of
// type 0), DOMAIN/ct/pelda.ct with the source "mlbench" and its procedures,
// and DOMAIN/procs/mlbench.prg.
//
//   ml_bench_app <application folder> <domain>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "common/ct/ct.h"
#include "mathlogic/lang/pelda.h"

namespace {

// The procedure names, sum and asum are declared extern in ml_bench.cpp, so a rename must be made
// in both places. In arrloop the MOD keeps subscripts within 0 to 99: j = 250 uses v[50].
const char kSource[] =
    "DECLARE FLOAT sum\n"
    "DECLARE LONG i\n"
    "PROC sumloop\nBEGIN\nsum = 0\ni = 0\nWHILE i < 1000000\n sum = sum + i * 2.5\n i = i + 1\nWEND\nEND\n"
    "PROC dbl\nBEGIN\nOUT = IN * 2\nEND\n"
    "DECLARE LONG asum\n"
    "PROC arrloop\nBEGIN\nDECLARE LONG v[100], j\nj = 0\nWHILE j < 100000\n"
    " v[j MOD 100] = v[j MOD 100] + j\n j = j + 1\nWEND\nasum = v[7]\nEND\n";

// Closes the file even after a failed write, and counts a failing fclose as an error because
// buffered text may reach the disk only then.
bool write_file(const std::string& path, const char* text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fputs(text, f) >= 0;
  return fclose(f) == 0 && ok;
}

}  // namespace

// The flag ok carries the first failure forward: later writes are skipped and the exit status
// becomes 1. Wrong usage returns 2.
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ml_bench_app <application folder> <domain>\n");
    return 2;
  }
  std::string app = argv[1], dom = app + "/" + argv[2];
  // Results are ignored, so folders left by an earlier build do not stop this one.
  for (const std::string& d : {app, app + "/ct", dom, dom + "/ct", dom + "/procs"}) mkdir(d.c_str(), 0755);

  CtFile ct{};
  uint8_t rec[TAGDECL_SIZE];
  bool ok = ct_create(&ct, (app + "/ct").c_str(), "pelda.ct") == CT_OK &&
            ct_add_table(&ct, "TAGS", PELDA_TAGS, 0, TAGDECL_SIZE) == CT_OK;
  const char* names[] = {"IN", "OUT"};
  for (uint32_t i = 0; ok && i < 2; ++i) {
    TagDeclRecord t{};
    // Gives IN the id 0 and OUT the id 65536, the same values BM_KernelTags uses to reach them
    // directly.
    t.tag_id = i << 16;
    snprintf(t.name, sizeof t.name, "%s", names[i]);
    t.type = 1;
    tagdecl_encode(rec, &t);
    ok = ct_write_record(&ct, rec, i) == CT_OK;
  }
  // The close stands first in the expression so that it runs even when ok is already false.
  ok = ct_close(&ct) == CT_OK && ok;

  CtFile dct{};
  ok = ok && ct_create(&dct, (dom + "/ct").c_str(), "pelda.ct") == CT_OK &&
       ct_add_table(&dct, "TRIG", PELDA_TRIGGERS, 0, TRIGGER_SIZE) == CT_OK &&
       ct_add_table(&dct, "ML", PELDA_PROCS, 0, MLREC_SIZE) == CT_OK;
  TriggerRecord tr{};
  // This name matches the file procs/mlbench.prg written below.
  snprintf(tr.name, sizeof tr.name, "mlbench");
  tr.active = 1;
  uint8_t trec[TRIGGER_SIZE], mrec[MLREC_SIZE];
  trigger_encode(trec, &tr);
  // The file holds two tables, so each is selected by name before its records are written,
  // numbered from 0 in both.
  ok = ok && ct_find_table(&dct, "TRIG") == CT_OK && ct_write_record(&dct, trec, 0) == CT_OK &&
       ct_find_table(&dct, "ML") == CT_OK;
  // These must stay in step with the PROC names in kSource; the loop bound of 3 is their count.
  const char* procs[] = {"sumloop", "dbl", "arrloop"};
  for (uint32_t i = 0; ok && i < 3; ++i) {
    MlRecord m{};
    m.trigger_tag = 0xFFFFFFFFu;
    m.kind = 1;
    snprintf(m.name, sizeof m.name, "%s", procs[i]);
    mlrec_encode(mrec, &m);
    ok = ct_write_record(&dct, mrec, i) == CT_OK;
  }
  ok = ct_close(&dct) == CT_OK && ok;
  ok = ok && write_file(dom + "/procs/mlbench.prg", kSource);
  if (!ok) fprintf(stderr, "ml_bench_app: cannot write the application in %s\n", app.c_str());
  return ok ? 0 : 1;
}
