# Orchestration only: every real step lives in scripts/.
.PHONY: all deps client build package run test test-cpp test-client test-shell test-e2e test-package lint bench fuzz clean

BUILD_DIR ?= build
export BUILD_DIR

all: build

deps:
	scripts/bootstrap

client: deps
	scripts/build-client

build: client
	scripts/build-native

package: build
	scripts/package

run: build
	scripts/run

# Warnings are errors in the build that the tests (and CI) use; `make run` stays lenient.
test: export TESSARY_WERROR = ON
test: build
	scripts/test-all

test-cpp:
	scripts/test-cpp

test-client:
	npm test

test-shell:
	scripts/test-shell

test-e2e:
	scripts/test-e2e

test-package:
	scripts/test-package

lint: deps
	scripts/lint

bench: build
	scripts/bench

fuzz: deps
	scripts/fuzz $(SECONDS)

clean:
	rm -rf $(BUILD_DIR) apps/desktop/dist apps/desktop/dist-maps packages/protocol/ts/dist
