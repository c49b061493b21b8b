# Fresh machine (Debian 12, Python >= 3.11):
#   make demo   set up everything, then run the main job on data that ships with Python
#   make test   set up everything, then run the native and Python test suites
#
# Python packages go into a virtual environment: the active one ($VIRTUAL_ENV),
# else .venv in the project, made on first use. Every package is installed at
# the version constraints.txt names.
BASE_PYTHON ?= python3
ifdef VIRTUAL_ENV
VENV ?= $(VIRTUAL_ENV)
else
VENV ?= $(abspath .venv)
endif
PYTHON ?= $(VENV)/bin/python
PIP ?= $(PYTHON) -m pip
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Reference data for differential tests and benchmarks (tests skip without it).
export TESSARK_DATA_DIR ?= $(abspath ../shared/data)
# Native tools the Python tests run (the pretokenizer piece dumper).
export TESSARK_NATIVE_DIR ?= $(abspath build/native)
# The training oracle (HuggingFace tokenizers 0.23.3, the last release with a
# trainer, and transformers) in an environment of its own; tests call it in a
# child process and skip, saying why, when it is missing.
ORACLE_VENV ?= $(abspath build/oracle-venv)
export TESSARK_ORACLE_PYTHON ?= $(ORACLE_VENV)/bin/python
# Tokenizer files downloaded from the model hub by the tests.
export TESSARK_HUB_CACHE ?= $(abspath build/hub)

DEBIAN_PACKAGES := build-essential cmake ninja-build pkg-config libicu-dev libtbb-dev \
	libsimdjson-dev libboost1.81-dev libzstd-dev libisal-dev zlib1g-dev libssl-dev libgtest-dev zstd \
	libpcre2-dev \
	clang-19 clang-format-19 clang-tidy-19 libclang-rt-19-dev
# The top-level packages; constraints.txt pins them and everything they pull in.
PYTHON_PACKAGES := numpy awkward scikit-build-core ninja pytest pytest-timeout regex tiktoken \
	tokenizers sentencepiece matplotlib ruff mypy "ray[data]" huggingface_hub pyarrow datasets polars duckdb
ORACLE_PACKAGES ?= tokenizers transformers
ORACLE_CONSTRAINTS ?= -c constraints-oracle.txt

.PHONY: setup venv system-packages python-packages oracle install native native-configure demo \
	test test-native test-python test-dev test-latest bench asan stress clean format format-check \
	lint fuzz soak soak-debug

setup: system-packages python-packages oracle install

# Installs the Debian packages of $(1) that are missing.
debian_install = missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

system-packages:
	@$(call debian_install,$(DEBIAN_PACKAGES))

# Makes $(VENV) when it is missing (Debian's python3 needs python3-venv for it).
venv:
	@[ -x $(PYTHON) ] || $(BASE_PYTHON) -m venv $(VENV) 2>/dev/null || { \
	  $(call debian_install,python3-venv); $(BASE_PYTHON) -m venv $(VENV); }

CONSTRAINTS ?= -c constraints.txt
# UPGRADE=--upgrade for `make test-latest` (a PIP_* name would reach pip as
# its own setting through the environment).
python-packages: venv
	$(PIP) install -q $(UPGRADE) $(CONSTRAINTS) $(PYTHON_PACKAGES)

# The training oracle's environment, pinned by constraints-oracle.txt.
oracle:
	@[ -x $(TESSARK_ORACLE_PYTHON) ] || $(BASE_PYTHON) -m venv $(ORACLE_VENV) 2>/dev/null || { \
	  $(call debian_install,python3-venv); $(BASE_PYTHON) -m venv $(ORACLE_VENV); }
	$(TESSARK_ORACLE_PYTHON) -m pip install -q $(UPGRADE) $(ORACLE_CONSTRAINTS) $(ORACLE_PACKAGES)

# Builds and installs the package into the active Python environment.
install:
	$(PIP) install -q --no-build-isolation .

# The native test binary and benchmarks (not part of the wheel);
# NATIVE_TARGETS narrows the build (`make test` needs only the tests and the
# tool the Python tests run).
NATIVE_TARGETS ?=
native: native-configure
	cmake --build build/native -j $(JOBS) $(if $(NATIVE_TARGETS),--target $(NATIVE_TARGETS))

# The native build's configuration: its compile database is lint's input.
native-configure:
	cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARK_BUILD_MODULE=OFF >/dev/null

demo: setup
	$(PYTHON) tools/demo.py

# Runs $(1) and prints how long it took as "== $(2): N s"; the exit status is
# the command's.
timed = start=$$(date +%s); $(1); status=$$?; \
	echo "== $(2): $$(( $$(date +%s) - start )) s"; exit $$status

# About 20 minutes on two cores from a fresh clone (most of it the two builds
# and the Python suite); each step prints its time. The Python suite includes
# the stub check (mypy.stubtest) and mypy --strict.
test:
	@$(call timed,$(MAKE) --no-print-directory setup native format-check \
	  NATIVE_TARGETS="tessark_tests pretokenize_pieces",set-up and builds)
	@$(call timed,$(MAKE) --no-print-directory lint,lint)
	@$(call timed,./build/native/tessark_tests --gtest_brief=1,native tests)
	@$(call timed,$(PYTHON) -m pytest -q tests/python -m "not slow",Python tests)

# `make test` against the newest release of every Python package (the oracle
# keeps tokenizers 0.23, its last release with a trainer), in environments of
# its own under build/: the next API change of a peer shows the day it ships.
LATEST_VENV ?= $(abspath build/latest-venv)
test-latest:
	$(MAKE) --no-print-directory test VENV=$(LATEST_VENV) CONSTRAINTS= UPGRADE=--upgrade \
	  ORACLE_VENV=$(abspath build/oracle-latest-venv) ORACLE_CONSTRAINTS= \
	  TESSARK_ORACLE_PYTHON=$(abspath build/oracle-latest-venv)/bin/python \
	  ORACLE_PACKAGES="tokenizers==0.23.* transformers"

# The same suites against a build tree instead of the installed package: the
# build puts the extension and the package's files in build/dev/tessark_rs.
test-dev: system-packages python-packages
	cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/dev -j $(JOBS)
	./build/dev/tessark_tests
	PYTHONPATH=$(abspath build/dev) TESSARK_NATIVE_DIR=$(abspath build/dev) \
	  $(PYTHON) -m pytest -q tests/python -m "not slow"

# The runs README quotes: one-pass and single-document figures on the first
# part of each corpus file (--quick), threads on 4 MB of it.
bench: setup native
	$(PYTHON) bench/one_pass.py
	$(PYTHON) bench/pretokenize.py
	$(PYTHON) bench/train.py
	$(PYTHON) bench/encode.py --quick
	$(PYTHON) bench/load_and_encode.py
	$(PYTHON) bench/datasets_map.py
	./build/native/load_bench
	./build/native/mapping_bench
	$(PYTHON) bench/batch.py
	$(PYTHON) bench/sentencepiece.py
	$(PYTHON) bench/threads.py --mb 4
	$(PYTHON) bench/tiktoken_compat.py
	$(PYTHON) bench/regex_kind.py
	$(PYTHON) bench/shards.py
	$(PYTHON) bench/ray_shards.py

# The whole test suite under AddressSanitizer and UBSan: the native tests, and
# the Python tests against a sanitized build of the package (every per-test time
# limit twenty times longer).
asan: system-packages python-packages
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARK_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(JOBS)
	TESSARK_TEST_TIMEOUT_SCALE=20 ./build/asan/tessark_tests
	TESSARK_TEST_TIMEOUT_SCALE=20 ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD=$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so) \
	  PYTHONPATH=$(abspath build/asan) TESSARK_NATIVE_DIR=$(abspath build/asan) $(PYTHON) -m pytest -q -x tests/python -m "not slow"

# Long randomized runs, kept out of `make test`.
stress: export TESSARK_TEST_TIMEOUT_SCALE = 20
stress: setup native
	TESSARK_STRESS=1 ./build/native/tessark_tests --gtest_filter='*Random*'
	TESSARK_STRESS=1 $(PYTHON) -m pytest -q tests/python -k "random"
	$(PYTHON) -m pytest -q tests/python -m slow

# Coverage-guided fuzzing (libFuzzer, clang-19, ASan + UBSan) of every reader:
# each target of fuzz/ runs FUZZ_SECONDS on seeds made from the shared data
# (fuzz/make_seeds.py) plus its corpus so far (build/fuzz/corpus/<target>).
# A crash or leak is saved under build/fuzz/found/<target>/ and stops the run;
# keep it as a regression input in tests/fuzz_regressions/<target>/, which the
# native suite replays. The last lines of each run (executions, coverage) are
# printed. Inputs are capped at 8 KiB (64 KiB for tokenizer.json, whose seeds
# are whole small tokenizers).
FUZZ_SECONDS ?= 180
FUZZ_TARGETS ?= tokenizer_json rank_file charsmap jsonl decompress separators encode counts_file \
  manifest saved_model directory_walk
FUZZ_FLAGS ?= -timeout=20 -rss_limit_mb=2560 -print_final_stats=1
fuzz: system-packages
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DTESSARK_FUZZ=ON >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	$(PYTHON) fuzz/make_seeds.py build/fuzz/seeds
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t build/fuzz/found/$$t; \
	  dict=; [ -f fuzz/$$t.dict ] && dict=-dict=fuzz/$$t.dict; \
	  max_len=8192; [ $$t = tokenizer_json ] && max_len=65536; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  ./build/fuzz/fuzz_$$t $(FUZZ_FLAGS) -max_len=$$max_len -max_total_time=$(FUZZ_SECONDS) $$dict \
	    -artifact_prefix=build/fuzz/found/$$t/ build/fuzz/corpus/$$t build/fuzz/seeds/$$t \
	    > build/fuzz/$$t.log 2>&1; status=$$?; \
	  grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)|stat::number_of_executed_units|stat::average_exec_per_sec|ERROR|SUMMARY' build/fuzz/$$t.log | tail -6; \
	  [ $$status = 0 ] || { echo "fuzz_$$t failed: see build/fuzz/$$t.log and build/fuzz/found/$$t/"; exit 1; }; \
	done

# A memory and reference soak: SOAK_CALLS calls mixing every public method
# with good and bad inputs on one tokenizer; prints RSS and the count of live
# Python objects every tenth of the run and fails when either keeps growing
# after warm-up.
SOAK_CALLS ?= 1000000
soak: setup
	$(PYTHON) tools/soak.py --calls $(SOAK_CALLS)

# The same soak on Debian's debug interpreter (Py_DEBUG: the total reference
# count, assertions in the interpreter; no trace-refs, so it loads abi3
# modules) under -X dev, against a Debug build of the module (assertions on,
# libstdc++'s checks) in build/soak. Its virtual environment holds NumPy built
# from source against the debug headers (about 20 minutes on two busy cores
# the first time; pip keeps the wheel): a release-built NumPy would change
# reference counts without counting them. awkward is left out for the same
# reason (its extension is release-built), so batch results take the
# NumPy-only path here; `make soak` covers the awkward one.
SOAK_PYTHON := build/soak/venv/bin/python
export SOAK_NUMPY_CHECK := import sysconfig, numpy._core._multiarray_umath as m; \
	assert m.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
soak-debug: system-packages
	@$(call debian_install,python3.11-dbg libpython3.11-dev python3.11-venv)
	[ -x $(SOAK_PYTHON) ] || python3.11-dbg -m venv build/soak/venv
	$(SOAK_PYTHON) -c "$$SOAK_NUMPY_CHECK" 2>/dev/null || \
	  $(SOAK_PYTHON) -m pip install -q --force-reinstall --no-binary numpy "numpy>=2.0"
	cmake -S . -B build/soak -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARK_BUILD_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g -D_GLIBCXX_ASSERTIONS" \
	  -DPython_EXECUTABLE=$(abspath $(SOAK_PYTHON)) >/dev/null
	cmake --build build/soak -j $(JOBS)
	@# Built against the debug headers: references go through the counted calls.
	nm -D build/soak/tessark_rs/_native.abi3.so | grep -q ' U _Py_IncRef$$'
	@$(call timed,PYTHONPATH=$(abspath build/soak) $(SOAK_PYTHON) -X dev tools/soak.py \
	  --calls $(SOAK_CALLS),soak on the debug interpreter)

# Formatting: clang-format for C++, ruff for Python. `make test` runs the check.
CXX_FILES = $(shell git ls-files '*.cpp' '*.hpp')
PY_DIRS := tests bench tools python fuzz
format:
	clang-format-19 -i $(CXX_FILES)
	$(PYTHON) -m ruff format $(PY_DIRS)
	$(PYTHON) -m ruff check --fix $(PY_DIRS)

format-check:
	@clang-format-19 --dry-run -Werror $(CXX_FILES)
	$(PYTHON) -m ruff format --check -q $(PY_DIRS)
	$(PYTHON) -m ruff check -q $(PY_DIRS)

# clang-tidy (checks in .clang-tidy, every finding an error) over the core
# through build/native's compile database, $(JOBS) at a time (about a minute
# on two cores), then ruff. `make test` runs it. A batch's output is shown
# only when it fails.
lint: native-configure
	@git ls-files 'src/*.cpp' | grep -v '^src/lib/' | xargs -P $(JOBS) -n 4 sh -c \
	  'out=$$(clang-tidy-19 -p build/native --quiet "$$@" 2>&1) || { printf "%s\n" "$$out"; exit 1; }' lint
	$(PYTHON) -m ruff check -q $(PY_DIRS)

clean:
	rm -rf build
