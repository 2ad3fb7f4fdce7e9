# Thin wrapper over CMake. The two set-up commands:
#   make demo   install what is missing, build, fit the bundled example
#   make test   install what is missing, build, run the whole test suite, then
#               run it again built for the build machine's own processor
#               (make test-native) and built with ASan and UBSan
#               (make test-sanitize)
#   make install PREFIX=DIR   the binary, its manual page and the user scripts
#                             (default /usr/local)
# ARCH=native, ARCH=portable (or PORTABLE=1) or any -march value chooses the
# processor the build is for; without it CMake's default holds (x86-64-v3
# where the build machine runs it, else native).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
ifeq ($(PORTABLE),1)
ARCH = portable
endif
ifneq ($(ARCH),)
CMAKE_FLAGS += -DSPARSEFACTOR_ARCH=$(ARCH)
endif
DEMO_OUT ?= results/demo

.PHONY: all build demo test test-native test-sanitize install clean

all: build

build:
	scripts/install-deps build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target sparsefactor

# The fit, its progress report and the pictures all land in $(DEMO_OUT).
demo:
	scripts/install-deps demo
	$(MAKE) build
	scripts/run-demo $(BUILD)/sparsefactor $(DEMO_OUT)

# After the normal suite (with the benchmarks compiled, not run), the normal
# suite once more built for the build machine's own processor, in its own
# build directory, so that both vector widths and roundings a user may build
# are checked; it is skipped when the main build is native already. Then the
# whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, built for
# the compiler's default target: a third set of vector instructions (no FMA)
# for the numerical tests. Two threads there, as on a small CI machine: the
# instrumented loops stay quick on a busy host.
NATIVE_BUILD ?= $(BUILD)-native
SANITIZE_BUILD ?= $(BUILD)-sanitize
SANITIZE_ARCH ?= portable

test:
	scripts/install-deps test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSPARSEFACTOR_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)
	$(MAKE) test-native
	$(MAKE) test-sanitize

test-native:
	@if grep -q '^SPARSEFACTOR_ARCH:STRING=native$$' $(BUILD)/CMakeCache.txt 2>/dev/null; then \
	  echo "test-native: $(BUILD) is built for the native processor already"; \
	else \
	  set -e; \
	  cmake -S . -B $(NATIVE_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) -DSPARSEFACTOR_ARCH=native; \
	  cmake --build $(NATIVE_BUILD) -j $(JOBS); \
	  cd $(NATIVE_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS); \
	fi

test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPARSEFACTOR_SANITIZE=ON $(CMAKE_FLAGS) -DSPARSEFACTOR_ARCH=$(SANITIZE_ARCH)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && OMP_NUM_THREADS=2 ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure --no-tests=error -j $(JOBS)

# Installs $(PREFIX)/bin/sparsefactor, $(PREFIX)/share/man/man1/sparsefactor.1,
# the scripts as $(PREFIX)/bin/sparsefactor-prepare, -components, -plot-results
# and -standardize, and the modules they share into $(PREFIX)/share/sparsefactor.
# The build runs as the calling user; only the copy into a prefix that user
# cannot write (such as /usr/local) goes through sudo.
install: build
	@if [ "$$(id -u)" -eq 0 ] || { mkdir -p "$(PREFIX)" 2>/dev/null && [ -w "$(PREFIX)" ]; }; then \
	  echo "cmake --install $(BUILD) --prefix $(PREFIX)"; \
	  cmake --install $(BUILD) --prefix "$(PREFIX)"; \
	else \
	  echo "$(PREFIX) is not writable: installing through sudo"; \
	  sudo cmake --install $(BUILD) --prefix "$(PREFIX)"; \
	fi

clean:
	rm -rf $(BUILD) $(NATIVE_BUILD) $(SANITIZE_BUILD)
