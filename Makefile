# Front door for people and CI. `make run` and `make test` install what is
# missing, build, and then start the simulated arm or run every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-asan test-tsan run bench deps-graph clean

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

run: build
	@./scripts/run.sh $(BUILD)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Each library's direct dependencies and the libraries it really calls.
deps-graph: configure
	@cmake --build $(BUILD) --target kelo_assembly -j $(JOBS) >/dev/null
	@python3 scripts/library_graph.py $(BUILD)/library_graph.txt src

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
