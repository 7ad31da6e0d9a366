# Korvix: `make run` builds and starts the window, `make test` builds and runs
# every test. Both install missing Debian build dependencies first
# (scripts/install-deps.sh; each target asks only for the set it needs).
BUILD       ?= build
BUILD_ASAN  ?= build-asan
BUILD_FUZZ  ?= build-fuzz
BUILD_BENCH ?= build-bench
FUZZ_TIME   ?= 60
JOBS        ?= $(shell nproc)
# WERROR=ON turns compiler warnings into errors in every build below (CI).
WERROR      ?= OFF
CMAKE_FLAGS ?=

CONFIGURE = cmake -S . -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)

.PHONY: all deps deps-fuzz deps-package configure build run test test-sanitize bench package install clean

all: build

deps:
	@./scripts/install-deps.sh build
deps-fuzz:
	@./scripts/install-deps.sh fuzz
deps-package:
	@./scripts/install-deps.sh package

# Configuring again is cheap and keeps the tree on this target's settings.
configure: deps
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/app/korvix

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: deps
	$(CONFIGURE) -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DKORVIX_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# Benchmarks and the mutation program, optimised, in their own tree:
# $(BUILD_BENCH)/bench/NAME.
bench: deps
	$(CONFIGURE) -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release \
	  -DKORVIX_BUILD_TESTS=OFF -DKORVIX_BUILD_APP=OFF -DKORVIX_BUILD_PYTHON=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_BENCH) -j $(JOBS)

package: deps-package build
	cd $(BUILD) && cpack -G DEB

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) $(BUILD_BENCH)

# libFuzzer targets (clang, ASan + UBSan) in $(BUILD_FUZZ); the smoke runs each
# for FUZZ_TIME seconds and fails on any finding.
.PHONY: fuzz fuzz-smoke
fuzz: deps-fuzz
	$(CONFIGURE) -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DKORVIX_FUZZ=ON -DKORVIX_BUILD_TESTS=OFF -DKORVIX_BUILD_APP=OFF -DKORVIX_BUILD_PYTHON=OFF \
	  -DKORVIX_BUILD_SERVER=OFF \
	  $(CMAKE_FLAGS)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target korvix_fuzzers

fuzz-smoke: fuzz
	./fuzz/smoke.sh $(BUILD_FUZZ) $(FUZZ_TIME)
