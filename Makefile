# The user-facing commands; CMake does the work.
BUILD ?= build
# `make demo` builds in a directory of its own, without the tests.
DEMO_BUILD ?= build-demo
VERSION ?= 316
# No default: the prefix becomes the launcher's installation root.
PREFIX ?=
# The service account that owns the data directory (make install OWNER=app).
OWNER ?=
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# make fuzz builds here and runs each target this long.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
# make uninstall PURGE=yes also removes the configuration and what the
# launcher made in the data directory; PURGE=all all of var/.
PURGE ?=
# Installs what `make demo` and `make test` need; DEPS=true skips that.
DEPS ?= sh scripts/install-deps.sh
# make image: the demo server's container image, IMAGE built on BASE (an
# image with Java 17; scripts/container-base.sh makes the default one).
IMAGE ?= localhost/launcher-demo:$(VERSION)
BASE ?= localhost/launcher-base:bookworm-jre17
PODMAN ?= podman
# Makes (once; it is cached in podman's store) the base image that the
# container test builds on, before the tests; CONTAINER_BASE=true skips it.
# Without it the container test skips; the other tests run all the same.
CONTAINER_BASE ?= sh scripts/container-base.sh

.PHONY: all build configure test unit demo bench install uninstall dist clean link fuzz image

all: build

# $(call configure,DIR,CMAKE ARGUMENTS): configures DIR when it has no build
# files yet or was stamped with another VERSION. A new directory gets Ninja
# when it is installed, else Make; an existing one keeps its generator.
define configure
	@if [ ! -f $(1)/CMakeCache.txt ] || { [ ! -f $(1)/build.ninja ] && [ ! -f $(1)/Makefile ]; } || \
	    ! grep -q '^LAUNCHER_VERSION:STRING=$(VERSION)$$' $(1)/CMakeCache.txt; then \
	  generator=; \
	  if [ ! -f $(1)/CMakeCache.txt ] && command -v ninja >/dev/null 2>&1; then generator="-G Ninja"; fi; \
	  cmake -S . -B $(1) $$generator -DLAUNCHER_VERSION=$(VERSION) $(2) $(CMAKE_FLAGS); \
	fi
endef

configure:
	$(call configure,$(BUILD))

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test:
	@$(DEPS) test
	@$(CONTAINER_BASE) || echo "make: no container base image; the container test will skip" >&2
	$(call configure,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

unit: build
	$(BUILD)/launcher_tests

demo:
	@$(DEPS) demo
	$(call configure,$(DEMO_BUILD),-DBUILD_TESTING=OFF)
	cmake --build $(DEMO_BUILD) -j $(JOBS)
	sh demo/run.sh $(DEMO_BUILD)

bench: build
	python3 scripts/bench.py $(BUILD)

# The prefix is the installation root: the launcher takes its etc/, lib/
# and var/ from there, so it must be a directory of the server's own.
ifneq ($(filter install,$(MAKECMDGOALS)),)
ifeq ($(strip $(PREFIX)),)
$(error PREFIX is required: it becomes the installation root, whose etc/, lib/ (the class path) \
  and var/ the launcher uses; give the server a directory of its own: make install PREFIX=/opt/app)
endif
endif

install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip
	@if [ -n "$(OWNER)" ]; then sh scripts/prepare-data-dir.sh "$(PREFIX)" "$(OWNER)"; fi

# Removes what `make install` put into PREFIX; the configuration, lib/ and
# var/ stay unless PURGE=yes or PURGE=all (scripts/uninstall.sh says which).
ifneq ($(filter uninstall,$(MAKECMDGOALS)),)
ifeq ($(strip $(PREFIX)),)
$(error PREFIX is required: name the installation to remove, e.g. make uninstall PREFIX=/opt/app)
endif
endif

uninstall:
	sh scripts/uninstall.sh "$(PREFIX)" "$(PURGE)"

# make link NAME=app PREFIX=/opt/app: the installation's bin/launcher, manual
# page and completion as /usr/local/bin/app, app(1) and the completion of
# app. BINDIR, MANDIR, COMPLETIONSDIR and DESTDIR choose other places.
link:
	@BINDIR="$(BINDIR)" MANDIR="$(MANDIR)" COMPLETIONSDIR="$(COMPLETIONSDIR)" DESTDIR="$(DESTDIR)" \
	  sh scripts/link.sh "$(if $(filter command line environment,$(origin PREFIX)),$(PREFIX))" "$(NAME)"

dist: build
	sh scripts/dist.sh $(BUILD) $(VERSION)

image: build
	PODMAN="$(PODMAN)" sh scripts/demo-image.sh $(BUILD) "$(IMAGE)" "$(BASE)"

clean:
	rm -rf $(BUILD) $(DEMO_BUILD) $(FUZZ_BUILD)

# libFuzzer targets (fuzz/), built with clang in a directory of their own
# and run FUZZ_SECONDS each, all at once.
fuzz:
	@$(DEPS) test
	@[ -f $(FUZZ_BUILD)/CMakeCache.txt ] || cmake -S . -B $(FUZZ_BUILD) \
	  $$(command -v ninja >/dev/null 2>&1 && echo -G Ninja) \
	  -DCMAKE_CXX_COMPILER=clang++ -DLAUNCHER_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	sh scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)
