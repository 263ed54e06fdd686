// The main of every test binary. ctest treats any output with "[  SKIPPED ]" as a skip, whatever the exit
// status; googletest prints exactly that for every case of a suite whose SetUpTestSuite failed, so a suite
// that could not set up would count as passing. This printer says FAILED for those cases instead and leaves
// everything else to the default printer.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

bool suite_setup_failed(const testing::TestSuite* suite) { return suite && suite->ad_hoc_test_result().Failed(); }

class SetupFailurePrinter : public testing::EmptyTestEventListener {
public:
    explicit SetupFailurePrinter(testing::TestEventListener* inner) : inner_(inner) {}

    void OnTestProgramStart(const testing::UnitTest& u) override { inner_->OnTestProgramStart(u); }
    void OnTestIterationStart(const testing::UnitTest& u, int i) override { inner_->OnTestIterationStart(u, i); }
    void OnEnvironmentsSetUpStart(const testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpStart(u); }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpEnd(u); }
    void OnTestSuiteStart(const testing::TestSuite& s) override { inner_->OnTestSuiteStart(s); }
    void OnTestStart(const testing::TestInfo& t) override { inner_->OnTestStart(t); }
    void OnTestPartResult(const testing::TestPartResult& r) override { inner_->OnTestPartResult(r); }
    void OnTestEnd(const testing::TestInfo& t) override {
        const auto* suite = testing::UnitTest::GetInstance()->current_test_suite();
        if (t.result()->Skipped() && suite_setup_failed(suite)) {
            std::printf("[  FAILED  ] %s.%s (its suite's set-up failed)\n", t.test_suite_name(), t.name());
            std::fflush(stdout);
            return;
        }
        inner_->OnTestEnd(t);
    }
    void OnTestSuiteEnd(const testing::TestSuite& s) override { inner_->OnTestSuiteEnd(s); }
    void OnEnvironmentsTearDownStart(const testing::UnitTest& u) override { inner_->OnEnvironmentsTearDownStart(u); }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest& u) override { inner_->OnEnvironmentsTearDownEnd(u); }
    void OnTestIterationEnd(const testing::UnitTest& u, int i) override {
        for (int k = 0; k < u.total_test_suite_count(); ++k) {
            const auto* suite = u.GetTestSuite(k);
            if (suite->should_run() && suite_setup_failed(suite)) {
                std::printf("[  FAILED  ] test suite %s could not set up; %d of its tests did not run.\n", suite->name(),
                            suite->test_to_run_count());
                std::fflush(stdout);
                return;  // the default summary would list those cases as skipped
            }
        }
        inner_->OnTestIterationEnd(u, i);
    }
    void OnTestProgramEnd(const testing::UnitTest& u) override { inner_->OnTestProgramEnd(u); }

private:
    std::unique_ptr<testing::TestEventListener> inner_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    auto& listeners = testing::UnitTest::GetInstance()->listeners();
    if (auto* printer = listeners.Release(listeners.default_result_printer())) listeners.Append(new SetupFailurePrinter(printer));
    return RUN_ALL_TESTS();
}
