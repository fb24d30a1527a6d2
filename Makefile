# The two commands a newcomer needs: `make run` and `make test`.
.PHONY: all bootstrap build run test asan tsan bench fuzz package clean

JOBS ?= $(shell nproc)
CTEST_ARGS ?=

all: build

bootstrap:
	@scripts/bootstrap

build/default/build.ninja: CMakeLists.txt CMakePresets.json | bootstrap
	cmake --preset default

build: bootstrap build/default/build.ninja
	cmake --build --preset default -j $(JOBS)

run: build
	@scripts/run

test: build
	ctest --preset default -j $(JOBS) $(CTEST_ARGS)

asan: bootstrap
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j $(JOBS) $(CTEST_ARGS)

tsan: bootstrap
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j $(JOBS) $(CTEST_ARGS)

bench: build
	@for b in build/default/bench/vel_bench; do [ -x $$b ] && $$b || true; done
	@if [ -x build/default/bench/vel_ui_bench ]; then QT_QPA_PLATFORM=offscreen build/default/bench/vel_ui_bench; fi
	@# The program's figure comes with velmon's beside it; velmon alone without the program.
	bench/velmon_recorder_cpu.sh 30
	bench/velmon_server_cpu.sh 30
	bench/velmon_sessions_load.sh 10 26
	bench/velmon_sessions_load.sh 10 4
	bench/velmon_serial_idle_cpu.sh 30
	bench/velmon_can_idle_cpu.sh 30
	@if [ -x build/default/src/app/VEL_App ]; then bench/vel_app_cpu.sh 30 && VEL_WINDOWS=tables bench/vel_app_cpu.sh 30 && VEL_WINDOWS=graphs bench/vel_app_cpu.sh 30 && VEL_SESSIONS=26 VEL_WINDOWS=graph1 bench/vel_app_cpu.sh 30; else bench/velmon_session_cpu.sh 30; fi

fuzz: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@echo "fuzz targets are in build/fuzz/fuzz/"

# The Debian package, from a build of its own with the prefix /usr:
# build/package/vel_<version>_<arch>.deb.
package: bootstrap
	cmake --preset package
	cmake --build --preset package -j $(JOBS)
	cpack --preset package

clean:
	rm -rf build
