# The user-facing commands; CMake does the work.
BUILD ?= build
VERSION ?= 316
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build configure test unit demo bench install dist clean

all: build

configure:
	@if [ ! -f $(BUILD)/build.ninja ] || \
	    ! grep -q '^LAUNCHER_VERSION:STRING=$(VERSION)$$' $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) -G Ninja -DLAUNCHER_VERSION=$(VERSION) \
	    -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS); \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

unit: build
	$(BUILD)/launcher_tests

demo: build
	sh demo/run.sh $(BUILD)

bench: build
	python3 scripts/bench.py $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

dist: build
	sh scripts/dist.sh $(BUILD) $(VERSION)

clean:
	rm -rf $(BUILD)
