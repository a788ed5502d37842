# Front door for people and CI. `make run` and `make test` install what is
# missing, build, and then start the simulated arm or run every test.
BUILD ?= build
JOBS ?= $(shell nproc)

# What `make run` starts: the controller, the device simulator and the
# self-collision library the controller loads.
RUN_TARGETS = kelo_controller kelo_device_sim kelo_collision

.PHONY: all deps configure build build-run test test-asan test-tsan fuzz run bench docs deps-graph clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer, and
# under ThreadSanitizer, each in a build directory of its own. Any report fails
# the test that raised it. Suppressions (scripts/sanitizers/) name only false
# positives of libraries we do not build, each with its reason.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_DIR := $(CURDIR)/scripts/sanitizers
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS ?= suppressions=$(SAN_DIR)/lsan.supp:print_suppressions=0
export TSAN_OPTIONS ?= suppressions=$(SAN_DIR)/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELO_SANITIZE=address >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELO_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# libFuzzer targets (fuzz/, clang, build-fuzz/): each runs FUZZ_SECONDS
# (default 60) on a scratch copy of its seed corpus; any crash, sanitizer
# report, leak or hang fails. See scripts/fuzz.sh for the other settings.
FUZZ_BUILD ?= build-fuzz
fuzz: deps
	@FUZZ_BUILD=$(FUZZ_BUILD) BUILD_JOBS=$(JOBS) ./scripts/fuzz.sh

build-run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)

# Controller options for `make run`, e.g. RUN_OPTIONS="-o -s -l -c" (empty:
# scripts/run.sh's default, -o -s -l).
RUN_OPTIONS ?=

run: build-run
	@./scripts/run.sh $(BUILD) $(RUN_OPTIONS)

# Benchmarks run in a scratch folder: what they write at run time (logs, the
# model's loaded_dyn_params.yaml) stays out of the source tree.
bench: build
	@mkdir -p $(BUILD)/bench/work
	@for b in $(abspath $(BUILD))/bench/*_bench; do echo "== $$b"; (cd $(BUILD)/bench/work && $$b); done

# Rewrites the parts of docs/ that are generated from the code.
docs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target test_docs
	@mkdir -p $(BUILD)/tests/work/test_docs
	@cd $(BUILD)/tests/work/test_docs && KELO_DOCS_UPDATE=1 $(abspath $(BUILD))/tests/test_docs --gtest_brief=1

# Each library's direct dependencies and the libraries it really calls.
deps-graph: configure
	@cmake --build $(BUILD) --target kelo_assembly -j $(JOBS) >/dev/null
	@python3 scripts/library_graph.py $(BUILD)/library_graph.txt src

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
