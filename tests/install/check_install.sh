#!/usr/bin/env bash
# check_install.sh BUILD [SCRATCH]: installs the build into a scratch prefix
# with cmake --install, and makes its Debian package with cpack; then runs
# the installed program, a C++ program built against the installed library
# with find_package(vannorel), and the installed Python package, each from
# outside the checkout, and checks that all give the build's cues. SCRATCH
# (default: a new temporary folder, removed on success) is emptied first.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch"

# A small signal, and the cues of the program in the build tree.
"$python" - <<'PY'
import numpy as np
rng = np.random.default_rng(7)
left = (0.3 * rng.standard_normal(5000)).astype(np.float32)
right = np.concatenate([np.zeros(3, np.float32), left[:-3]]) * np.float32(0.5)
np.concatenate([left, right]).tofile("samples.f32")
PY
args=(8000 20 8 0.02 0.03 0.01)
"$build/vannorel" "${args[@]}" samples.f32 expected.cue

fail() { echo "check_install: $*" >&2; exit 1; }
version=$(sed -n 's/^project(vannorel VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
[ -n "$version" ] || fail "no version in the project's CMakeLists.txt"

# The Python package of a prefix, run from here (outside the checkout) with
# nothing of the checkout on its path: it must carry its own extension.
check_python() {  # SITE-PACKAGES FOLDER
  PYTHONPATH="$1" VANNOREL_PROGRAM= VANNOREL_EXTENSION= PATH=/usr/bin:/bin \
    "$python" - "$1" <<'PY'
import sys
import numpy as np
import vannorel
site = sys.argv[1]
assert vannorel.__file__.startswith(site), vannorel.__file__
assert vannorel.load_extension().__file__.startswith(site)
import os
assert os.path.isfile(os.path.join(os.path.dirname(vannorel.__file__), "py.typed")), "no py.typed"
values = np.fromfile("samples.f32", np.float32)
left, right = values[:5000], values[5000:]
cues = vannorel.analyze_samples(left, right, 8000, maxitds=8, maxild=20, a=0.02, a1=0.03,
                                a2=0.01)
got = b"".join(getattr(cues, n).tobytes() for n in ("ild", "itd", "ic", "power"))
assert got == open("expected.cue", "rb").read(), "the installed package's cues differ"
PY
  local got
  got=$(PYTHONPATH="$1" PATH=/usr/bin:/bin "$python" -c 'import vannorel; print(vannorel.__version__)')
  [ "$got" = "$version" ] || fail "the package in $2 says version $got, the project $version"
}

# The entry points of a prefix: the program keeps its eight-argument
# command line (no --version: any other count prints the usage text), and
# vannorel-py runs the companion's command line.
check_entry_points() {  # PREFIX
  local status=0
  "$1/bin/vannorel" --version >version.out 2>&1 || status=$?
  [ "$status" -ne 0 ] && grep -qi usage version.out ||
    fail "$1/bin/vannorel --version does not print the usage text and fail"
  PYTHONPATH="$1/lib/python3/dist-packages" PATH=/usr/bin:/bin "$1/bin/vannorel-py" --help \
    >help.out || fail "$1/bin/vannorel-py --help failed"
  grep -q "analyze" help.out || fail "$1/bin/vannorel-py --help does not list the commands"
  for file in README.md CHANGELOG.md LICENSE copyright; do
    [ -s "$1/share/doc/vannorel/$file" ] || fail "$1 has no share/doc/vannorel/$file"
  done
  grep -q "Redistribution and use in source and binary forms" "$1/share/doc/vannorel/copyright" ||
    fail "the copyright file lacks the licence"
  check_mex "$1/share/vannorel/matlab"
}

# The installed MEX functions (when the build made them) give the cues of
# the program in Octave.
check_mex() {  # FOLDER
  [ -e "$build/matlab/vannorel_cues.mex" ] || return 0
  for file in vannorel_cues.mex vannorel_bands.mex vannorel_cues.m vannorel_cues.cpp \
              mex_arguments.cpp; do
    [ -e "$1/$file" ] || fail "$1 lacks $file"
  done
  command -v octave-cli >/dev/null || return 0
  octave-cli --norc --quiet --eval "addpath('$1'); f = fopen('samples.f32');
    s = fread(f, Inf, 'single=>single'); fclose(f);
    [ild, itd, ic, power] = vannorel_cues(s(1:5000), s(5001:end), 8000, struct('maxild', 20,
      'maxitds', 8, 'a', 0.02, 'a1', 0.03, 'a2', 0.01));
    f = fopen('mex.cue', 'w'); fwrite(f, [ild; itd; ic; power], 'single'); fclose(f);" ||
    fail "the MEX function of $1 failed in Octave"
  cmp mex.cue expected.cue || fail "the cues of the MEX function in $1 differ"
}

# cmake --install into a prefix.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/vannorel lib/libvannorel_core.a include/vannorel/vannorel.h \
            include/vannorel/analysis/cue_stream.h include/vannorel/bands/band_analysis.h \
            include/vannorel/analysis/time_constants.h lib/cmake/vannorel/vannorelConfig.cmake; do
  [ -e "$prefix/$file" ] || fail "cmake --install left out $file"
done
"$prefix/bin/vannorel" "${args[@]}" samples.f32 installed.cue
cmp installed.cue expected.cue || fail "the installed program's cues differ"
[ ! -e "$prefix/include/vannorel/cli" ] && [ ! -e "$prefix/include/cli" ] ||
  fail "the program's command line was installed as library headers"
site=$prefix/lib/python3/dist-packages
check_python "$site" prefix
check_entry_points "$prefix"

# A consumer project against the installed library, with its own options:
# contraction into fused multiply-adds switched on, and made real with FMA
# instructions where the processor has them. The library's target switches
# contraction off again, so the consumer still gets the program's bits.
consumer_flags="-ffp-contract=fast"
grep -qw fma /proc/cpuinfo && consumer_flags+=" -mfma"
cmake -S "$here/consumer" -B consumer -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$consumer_flags" >/dev/null
cmake --build consumer >/dev/null
consumer/stream_cues "${args[@]}" samples.f32 consumer.cue || fail "the consumer failed"
cmp consumer.cue expected.cue || fail "the consumer's cues differ"

# The Debian package: its files and what it depends on.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >cpack.log 2>&1 ||
  { cat cpack.log; fail "cpack -G DEB failed"; }
package=$(ls "$scratch"/deb/vannorel_*.deb)
depends=$(dpkg-deb -f "$package" Depends)
for needed in python3-numpy python3-soundfile libstdc++6; do
  [[ $depends == *"$needed"* ]] || fail "the package does not depend on $needed: $depends"
done
recommends=$(dpkg-deb -f "$package" Recommends)
for wanted in python3-scipy python3-h5py python3-matplotlib python3-plotly; do
  [[ $recommends == *"$wanted"* ]] || fail "the package does not recommend $wanted: $recommends"
done
[ "$(dpkg-deb -f "$package" Version)" = "$version" ] ||
  fail "the package's version $(dpkg-deb -f "$package" Version) is not the project's $version"
contents=$(dpkg-deb --contents "$package")
[ ! -e "$build/matlab/vannorel_cues.mex" ] || [[ $(dpkg-deb -f "$package" Suggests) == *octave* ]] ||
  fail "the package with the MEX functions does not suggest octave"
for file in ./usr/bin/vannorel ./usr/bin/vannorel-py ./usr/share/doc/vannorel/copyright \
            ./usr/share/doc/vannorel/CHANGELOG.md ./usr/share/doc/vannorel/README.md; do
  [[ $contents == *" $file"* ]] || fail "the package lacks $file"
done
dpkg-deb -x "$package" root
"$scratch/root/usr/bin/vannorel" "${args[@]}" samples.f32 packaged.cue
cmp packaged.cue expected.cue || fail "the packaged program's cues differ"
check_python "$scratch/root/usr/lib/python3/dist-packages" package
check_entry_points "$scratch/root/usr"
echo "check_install: installed program, library, Python package and Debian package agree"
[ -n "${2:-}" ] || rm -rf "$scratch"
