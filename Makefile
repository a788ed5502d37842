# Front door for people and CI. `make run` and `make test` install what is
# missing, build, and then start the simulated arm or run every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run bench deps-graph clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	@./scripts/run.sh $(BUILD)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Each library's direct dependencies and the libraries it really calls.
deps-graph: configure
	@cmake --build $(BUILD) --target kelo_assembly -j $(JOBS) >/dev/null
	@python3 scripts/library_graph.py $(BUILD)/library_graph.txt src

clean:
	rm -rf $(BUILD)
