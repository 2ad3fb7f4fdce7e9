# Thin wrapper over CMake. The two set-up commands:
#   make demo   install what is missing, build, fit the bundled example
#   make test   install what is missing, build, run the whole test suite
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
ifeq ($(PORTABLE),1)
CMAKE_FLAGS += -DSPARSEFACTOR_NATIVE=OFF
endif
DEMO_OUT ?= results/demo

.PHONY: all build demo test install clean

all: build

build:
	scripts/install-deps build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo:
	scripts/install-deps demo
	$(MAKE) build
	scripts/run-demo $(BUILD)/sparsefactor $(DEMO_OUT)

test:
	scripts/install-deps test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
