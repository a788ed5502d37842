# Front door for people and CI. `make run` and `make test` install what is
# missing, build, and then start the simulated arm or run every test.
BUILD ?= build
JOBS ?= $(shell nproc)

# What `make run` starts: the controller, the device simulator and the
# self-collision library the controller loads.
RUN_TARGETS = kelo_controller kelo_device_sim kelo_collision

.PHONY: all deps configure build build-run test run bench docs deps-graph clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

build-run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)

run: build-run
	@./scripts/run.sh $(BUILD)

# Benchmarks run in a scratch folder: what they write at run time (logs, the
# model's loaded_dyn_params.yaml) stays out of the source tree.
bench: build
	@mkdir -p $(BUILD)/bench/work
	@for b in $(abspath $(BUILD))/bench/*_bench; do echo "== $$b"; (cd $(BUILD)/bench/work && $$b); done

# Rewrites the parts of docs/ that are generated from the code.
docs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target test_docs
	@mkdir -p $(BUILD)/tests/work/test_docs
	@cd $(BUILD)/tests/work/test_docs && KELO_DOCS_UPDATE=1 ../../test_docs --gtest_brief=1

# Each library's direct dependencies and the libraries it really calls.
deps-graph: configure
	@cmake --build $(BUILD) --target kelo_assembly -j $(JOBS) >/dev/null
	@python3 scripts/library_graph.py $(BUILD)/library_graph.txt src

clean:
	rm -rf $(BUILD)
