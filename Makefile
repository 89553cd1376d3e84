# make run   — install what is missing, build what it starts (the app, its front end, the local
#              service; not the tests), start the app against the local fake service (which
#              keeps its state between starts; make run FRESH=1 starts it empty); one line per
#              build step, the whole log in build/make-run.log
# make test  — install what is missing, build, run every test (prints "N passed, N failed")
# make release — what users run: the production deployment without any test machinery, in
#                build-release/, with its update archive beside it (scripts/release)
BUILD ?= build
# Node.js 20 that scripts/setup installs where the machine's own is older (Debian 12's is 18).
export PATH := $(CURDIR)/tools/node/node_modules/.bin:$(PATH)
# One deployment name for both builds (config/deployment/<name>.json); the front end's build
# reads NUVRA_DEPLOYMENT from the environment itself, with the same default, so its
# up-to-date check sees what the tests' builds see.
DEPLOYMENT := $(or $(NUVRA_DEPLOYMENT),dev)
.PHONY: all setup build web native run test clean bench release soak

all: build

setup:
	@scripts/setup

web:
	@if [ -f web/package.json ]; then cd web && npm run build --silent; fi

# Configured once; after that the build itself re-runs CMake when a CMake file changes.
native:
	@[ -f $(BUILD)/build.ninja ] && grep -qx 'NUVRA_DEPLOYMENT:STRING=$(DEPLOYMENT)' $(BUILD)/CMakeCache.txt \
	  || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVRA_DEPLOYMENT=$(DEPLOYMENT) >/dev/null
	@cmake --build $(BUILD)

build: setup web native

run:
	@BUILD=$(BUILD) scripts/run --build

test: build
	@scripts/test

release: setup
	@scripts/release

clean:
	rm -rf $(BUILD) build-release web/build web/.svelte-kit

# Benchmarks print figures; they assert nothing. The capture paths record 10 min each on a
# loaded machine; CAPTURE_SECONDS=60 make bench runs a shorter form.
bench: build
	@scripts/with-test-env node bench/startup/run.mjs 5
	@scripts/with-test-env node bench/startup/page_usable.mjs 5
	@scripts/with-test-env node bench/side_by_side/run.mjs 3
	@scripts/with-test-env node bench/wire/run.mjs
	@scripts/with-test-env node bench/export/run.mjs
	@scripts/with-test-env node bench/dictation_page/run.mjs 2 --warm-up=1
	@scripts/with-test-env node bench/recording_browser/run.mjs 60 --speed=30
	@scripts/with-test-env node bench/capture_load/run.mjs $(or $(CAPTURE_SECONDS),600)
	@scripts/with-test-env node bench/recording_page/run.mjs 60
	@# Every program a bench/<area>/CMakeLists.txt declares must have been built: a missing
	@# one fails the run instead of leaving its figures out unnoticed.
	@set -e; programs=; missing=; \
	for list in bench/*/CMakeLists.txt; do \
	  dir=$${list%/CMakeLists.txt}; \
	  for name in $$(sed -n 's/^add_executable(\([A-Za-z0-9_]*\).*/\1/p' "$$list"); do \
	    program=$(BUILD)/$$dir/$$name; programs="$$programs $$program"; \
	    [ -x "$$program" ] || missing="$$missing $$program"; \
	  done; \
	done; \
	if [ -n "$$missing" ]; then echo "make bench: not built:$$missing" >&2; exit 1; fi; \
	for program in $$programs; do "$$program"; done

# The long crash soaks of both recording paths (about 40 and 10 minutes); make test runs a
# short form of each.
soak: build
	@scripts/with-test-env node tests/e2e/soak/delivery_soak.mjs $(or $(KILLS),1000)
	@scripts/with-test-env node tests/e2e/soak/legacy_delivery_soak.mjs $(or $(LEGACY_KILLS),300)
