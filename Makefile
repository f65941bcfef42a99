# Orchestration only: every real step lives in scripts/.
.PHONY: all deps client build run test test-cpp test-client test-shell test-e2e lint bench fuzz clean

BUILD_DIR ?= build
export BUILD_DIR

all: build

deps:
	scripts/bootstrap

client: deps
	scripts/build-client

build: client
	scripts/build-native

run: build
	scripts/run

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

lint: deps
	scripts/lint

bench: build
	scripts/bench

fuzz: deps
	scripts/fuzz $(SECONDS)

clean:
	rm -rf $(BUILD_DIR) apps/desktop/dist apps/desktop/dist-maps packages/protocol/ts/dist
