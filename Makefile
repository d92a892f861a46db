# Commands for people: see README.md.
BUILD   ?= build
JOBS    ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_FLAGS  := -DCMAKE_BUILD_TYPE=Debug -DQM5_SANITIZE=ON

.PHONY: all setup configure build test check-asan test-stress check-devices fuzz sim run demo bench soak package package-test install clean \
	windows configure-windows test-windows bench-windows package-windows package-windows-test

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
check-asan: setup
	@cmake -S . -B build-asan $(ASAN_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && QT_QPA_PLATFORM=offscreen \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The serial driver on the kernel's 16550 and FTDI USB drivers, under qemu.
check-devices: configure
	@cmake --build $(BUILD) -j $(JOBS) --target qm5-device-guest qm5-device-host
	@bash scripts/check-devices.sh $(BUILD)

# The whole suite STRESS_RUNS times (default 20) with ctest -j2 beside two
# CPU-bound processes, in STRESS_BUILD (build, or build-asan for the
# sanitizer build); the failed runs' output goes to STRESS_BUILD/stress-failures.log.
STRESS_RUNS  ?= 20
STRESS_BUILD ?= build
test-stress: setup
	@cmake -S . -B $(STRESS_BUILD) $(if $(filter build-asan,$(STRESS_BUILD)),$(ASAN_FLAGS),$(CMAKE_FLAGS)) >/dev/null
	@cmake --build $(STRESS_BUILD) -j $(JOBS)
	@bash scripts/test-stress.sh $(STRESS_BUILD) $(STRESS_RUNS)

# The reply fuzzer (clang's libFuzzer); run it with FUZZ_SECONDS (default 60).
FUZZ_SECONDS ?= 60
fuzz: setup
	@CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM5_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target reply_fuzzer
	@mkdir -p build-fuzz/corpus
	@build-fuzz/tests/fuzz/reply_fuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/corpus

sim: build
	@$(BUILD)/qm5sim --com 3

run: build
	@$(BUILD)/qm5-demo

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: build
	@$(BUILD)/bench/exchange_bench
	@$(BUILD)/bench/network_wait_bench
	@$(BUILD)/bench/trend_bench
	@QT_QPA_PLATFORM=offscreen $(BUILD)/bench/measure_bench --seconds 60
	@QT_QPA_PLATFORM=offscreen $(BUILD)/bench/rfc2217_bench
	@xvfb-run -a $(BUILD)/bench/window_bench --runs 3 --seconds 60

# Measuring with peak hold against the simulator for SOAK_MINUTES (default 30).
SOAK_MINUTES ?= 30
soak: build
	@QT_QPA_PLATFORM=offscreen $(BUILD)/bench/measure_bench --seconds $$(( $(SOAK_MINUTES) * 60 )) --sim $(BUILD)/qm5sim

# The Debian package (build-package/qm5-demo_*.deb) and a test that installs it.
package: setup
	@cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DQM5_BUILD_TESTS=OFF >/dev/null
	@cmake --build build-package -j $(JOBS)
	@cd build-package && cpack >/dev/null && ls -1 $(CURDIR)/build-package/*.deb

package-test: package
	@bash scripts/package-test.sh build-package/qm5-demo_*.deb

# Installs the program and the simulator under PREFIX (default /usr/local).
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The Windows program, cross-built with mingw-w64: build-win/qm5-demo.exe
# (one static GUI executable) and the Windows tests.
configure-windows: setup
	@cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release >/dev/null

windows: configure-windows
	@cmake --build build-win -j $(JOBS)

# The Windows tests under Wine, headless, against the simulator of the Linux build.
test-windows: windows configure
	@cmake --build $(BUILD) -j $(JOBS) --target qm5sim
	@bash scripts/test-windows.sh build-win $(BUILD)

# Under Wine: start-up to the window shown, a minute of measuring with peak
# hold against the simulator, and the program's CPU beside the bare anchor's, with
# a unit that answers at once and with one that answers 35 ms late, and
# measuring with the trend window open beside the same without it.
bench-windows: windows configure
	@cmake --build $(BUILD) -j $(JOBS) --target qm5sim
	@QM5_WINE_COMMAND="build-win/bench/startup_bench.exe --runs 3" bash scripts/test-windows.sh build-win $(BUILD)
	@QM5_WINE_COMMAND="build-win/bench/measure_bench.exe --seconds 60" bash scripts/test-windows.sh build-win $(BUILD)
	@QM5_WINE_COMMAND="build-win/bench/cpu_bench.exe --seconds 30" bash scripts/test-windows.sh build-win $(BUILD)
	@QM5_SIM_ARGS="--delay 35" QM5_WINE_COMMAND="build-win/bench/cpu_bench.exe --seconds 30 --slow-unit" \
	  bash scripts/test-windows.sh build-win $(BUILD)
	@QM5_WINE_RUN=wine-trend QM5_WINE_SCRIPT=bench/windows/trend-cpu.sh bash scripts/test-windows.sh build-win $(BUILD)

# The Windows installer and the portable zip:
# build-win/qm5-demo-<version>-setup.exe and build-win/qm5-demo-<version>-windows.zip
package-windows: configure-windows
	@cmake --build build-win -j $(JOBS) --target package-windows

# The installer under Wine: silent install, the installed program against the
# simulator, an upgrade, a refused and a silent uninstall.
package-windows-test: package-windows configure
	@cmake --build build-win -j $(JOBS) --target installed_test
	@cmake --build $(BUILD) -j $(JOBS) --target qm5sim
	@bash scripts/package-windows-test.sh build-win $(BUILD)

clean:
	@rm -rf $(BUILD) build-asan build-fuzz build-package build-win
