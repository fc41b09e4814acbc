// The front ends' table of estimators (robust/estimators.h): the names
// they accept, the run each entry makes, and the status rule at its
// borders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "robust/estimators.h"
#include "support/synth.h"

namespace kestrel {
namespace {

// The names every front end looks an estimator up by (find_estimator), the
// MEX entries' KIND (find_kind: the short names only, as kestrelEstimate's
// and kestrelBatch's message lists them), a plug-in by its name
// (find_plugin) and kestrelRefine's KIND, a model by its letter (find_model).
TEST(Estimators, NamesAndLongNamesFindTheirPlugins) {
  const struct {
    const char* name;
    const char* plugin;  // null: no estimator
    bool mex_kind;       // find_kind takes it too
    ModelKind kind;
  } cases[] = {
      {"H", "kestrelH", true, ModelKind::homography},
      {"homography", "kestrelH", false, ModelKind::homography},
      {"Hiter", "kestrelHiter", true, ModelKind::homography},
      {"F", "kestrelF", true, ModelKind::fundamental},
      {"fundamental", "kestrelF", false, ModelKind::fundamental},
      {"Fiter", "kestrelFiter", true, ModelKind::fundamental},
      {"fundamental_iter", "kestrelFiter", false, ModelKind::fundamental},
      {"h", nullptr, false, ModelKind::homography},
      {"E", nullptr, false, ModelKind::homography},
      {"", nullptr, false, ModelKind::homography},
      {"kestrelH", nullptr, false, ModelKind::homography},
  };
  for (const auto& c : cases) {
    const EstimatorInfo* e = find_estimator(c.name);
    EXPECT_EQ(find_kind(c.name), c.mex_kind ? e : nullptr) << c.name;
    if (!c.plugin) {
      EXPECT_EQ(e, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_STREQ(e->plugin, c.plugin) << c.name;
    EXPECT_EQ(e->model->kind, c.kind) << c.name;
    EXPECT_EQ(find_plugin(c.plugin), find_kind(e->name)) << c.plugin;
  }
  EXPECT_EQ(find_plugin("kestrelRefine"), nullptr);
  EXPECT_EQ(find_plugin("H"), nullptr);
  ASSERT_NE(find_model("H"), nullptr);
  ASSERT_NE(find_model("F"), nullptr);
  EXPECT_EQ(find_model("H")->kind, ModelKind::homography);
  EXPECT_EQ(find_model("F")->kind, ModelKind::fundamental);
  for (const char* letter : {"Hiter", "Fiter", "E", "h", ""}) EXPECT_EQ(find_model(letter), nullptr) << letter;
}

// Each entry runs its plug-in's estimation: the same bits as the typed
// entry called with the model and FMethod the plug-in stands for, into
// owned storage (estimate) and into the caller's outputs (run).
TEST(Estimators, EachEntryRunsItsPluginsEstimation) {
  const test::SynthPairs h = test::make_h_scene(120, 0.5, 0.3, 3);
  const test::SynthPairs f = test::make_f_scene(150, 0.5, 0.3, 4);
  EstimateOptions o;
  o.threshold = 2.0;
  o.seeded = true;
  o.seed = 9;
  o.max_samples = 400;
  const struct {
    const char* name;
    const test::SynthPairs* s;
    EstimateResult want;
  } cases[] = {
      {"H", &h, estimate_homography(h.u.data(), h.n, o)},
      {"Hiter", &h, estimate_homography(h.u.data(), h.n, o)},
      {"F", &f, estimate_fundamental(f.u.data(), f.n, o, FMethod::inner_ransac)},
      {"Fiter", &f, estimate_fundamental(f.u.data(), f.n, o, FMethod::iterated_ls)},
  };
  for (const auto& c : cases) {
    const EstimateResult got = find_estimator(c.name)->estimate(c.s->u.data(), c.s->n, o);
    EXPECT_EQ(std::memcmp(got.model, c.want.model, sizeof got.model), 0) << c.name;
    EXPECT_EQ(got.inliers, c.want.inliers) << c.name;
    EXPECT_EQ(got.stats, c.want.stats) << c.name;
    double model[9] = {};
    std::vector<std::uint8_t> inliers(static_cast<std::size_t>(c.s->n), 0);
    std::vector<std::int32_t> stats(static_cast<std::size_t>(c.s->n) + 3, 0);
    const EstimateReport rep =
        find_estimator(c.name)->run(c.s->u.data(), c.s->n, o, EstimateOutputs{model, inliers.data(), stats.data()});
    EXPECT_EQ(rep.status, RunStatus::ok) << c.name;
    EXPECT_EQ(std::memcmp(model, c.want.model, sizeof model), 0) << c.name;
    EXPECT_EQ(inliers, c.want.inliers) << c.name;
    EXPECT_EQ(stats, c.want.stats) << c.name;
  }
  // The two fundamental-matrix optimisations differ on this scene, so the
  // table cannot swap them unseen.
  EXPECT_NE(std::memcmp(cases[2].want.model, cases[3].want.model, sizeof cases[2].want.model), 0);
}

TEST(Estimators, StatusAtTheMinimalSampleBorders) {
  for (const char* name : {"H", "F"}) {
    const ModelInfo& m = *find_estimator(name)->model;
    const std::size_t k = static_cast<std::size_t>(m.sample_size);
    EstimateResult r;
    r.inliers.assign(k + 2, 0);
    EXPECT_EQ(model_status(m, r, k - 1), 1) << name << ": fewer pairs than a sample";
    EXPECT_EQ(model_status(m, r, k), 2) << name << ": the zero model";
    r.model[4] = 1;
    for (std::size_t i = 0; i + 1 < k; ++i) r.inliers[i] = 1;
    EXPECT_EQ(model_status(m, r, k + 2), 2) << name << ": one inlier short of a sample";
    r.inliers[k - 1] = 1;
    EXPECT_EQ(model_status(m, r, k + 2), 0) << name;
    EXPECT_EQ(model_status(m, r, k - 1), 1) << name << ": too few pairs comes first";
  }
}

}  // namespace
}  // namespace kestrel
