# Thin wrapper over CMake. The two set-up commands:
#   make demo   install what is missing, build, fit the bundled example
#   make test   install what is missing, build, run the whole test suite, then
#               run it again built with ASan and UBSan (make test-sanitize)
#   make install PREFIX=DIR   the binary, its manual page and the user scripts
#                             (default /usr/local)
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
ifeq ($(PORTABLE),1)
CMAKE_FLAGS += -DSPARSEFACTOR_NATIVE=OFF
endif
DEMO_OUT ?= results/demo

.PHONY: all build demo test test-sanitize install clean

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

# After the normal suite, the whole suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, in its own build directory. Two threads, as on
# a small CI machine: the instrumented loops stay quick on a busy host.
SANITIZE_BUILD ?= $(BUILD)-sanitize

test:
	scripts/install-deps test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)
	$(MAKE) test-sanitize

test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPARSEFACTOR_SANITIZE=ON $(CMAKE_FLAGS)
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
	rm -rf $(BUILD) $(SANITIZE_BUILD)
