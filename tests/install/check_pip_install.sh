#!/usr/bin/env bash
# check_pip_install.sh CHECKOUT PROGRAM [SCRATCH]: pip installs the package offline
# (--no-build-isolation, Debian's setuptools and pybind11) from a copy of
# the checkout's python/ and src/, as a wheel and editable, each into a
# fresh virtual environment made with --system-site-packages; then checks,
# from outside the copy, that the package runs its own extension (no
# program anywhere) and gives the cues of PROGRAM. SCRATCH (default: a new
# temporary folder, removed on success) is emptied first.
set -euo pipefail
checkout=$(cd "$1" && pwd)
program=$(realpath "$2")
scratch=${3:-$(mktemp -d)}
rm -rf "$scratch" && mkdir -p "$scratch/tree" && cd "$scratch"
fail() { echo "check_pip_install: $*" >&2; exit 1; }

# A clean copy: nothing built in the checkout's python/ comes along.
cp -r "$checkout/src" tree/src
cp "$checkout/CMakeLists.txt" tree/  # the project's version
version=$(sed -n 's/^project(vannorel VERSION \([0-9.]*\).*/\1/p' "$checkout/CMakeLists.txt")
[ -n "$version" ] || fail "no version in $checkout/CMakeLists.txt"
mkdir tree/python
(cd "$checkout/python" && tar -cf - --exclude=build --exclude='*.egg-info' \
   --exclude=__pycache__ --exclude='_core*.so' .) | tar -xf - -C tree/python

/usr/bin/python3 - <<'PY'
import numpy as np
rng = np.random.default_rng(11)
left = (0.3 * rng.standard_normal(4000)).astype(np.float32)
np.concatenate([left, np.roll(left, 2)]).tofile("samples.f32")
import soundfile
soundfile.write("samples.wav", np.stack([left, np.roll(left, 2)], axis=1), 8000, subtype="FLOAT")
PY
"$program" 8000 15 6 0.05 0.05 0.02 samples.f32 expected.cue

check() {  # VENV SOURCE-FOLDER
  PATH=/usr/bin:/bin VANNOREL_PROGRAM= VANNOREL_EXTENSION= "$1/bin/python" - "$2" <<'PY'
import sys
import numpy as np
import vannorel
extension = vannorel.load_extension().__file__
assert extension.startswith((sys.prefix, sys.argv[1])), extension
assert vannorel.analysis.runner.resolve_engine() == "extension"
import os
assert os.path.isfile(os.path.join(os.path.dirname(vannorel.__file__), "py.typed")), "no py.typed"
assert vannorel.__version__ not in ("", "unknown"), vannorel.__version__
values = np.fromfile("samples.f32", np.float32)
cues = vannorel.analyze_samples(values[:4000], values[4000:], 8000, maxitds=6, maxild=15,
                                a=0.05, a1=0.05, a2=0.02)
got = b"".join(getattr(cues, n).tobytes() for n in ("ild", "itd", "ic", "power"))
assert got == open("expected.cue", "rb").read(), "the pip-installed package's cues differ"
PY
  local got venv=$PWD/$1
  got=$(cd / && PATH=/usr/bin:/bin "$venv/bin/python" -c 'import vannorel; print(vannorel.__version__)')
  [ "$got" = "$version" ] || fail "the package says version $got, the project $version"
  got=$("$1/bin/python" -m pip show vannorel 2>/dev/null | sed -n 's/^Version: //p')
  [ "$got" = "$version" ] || fail "pip knows version $got, the project $version"
}

check_script() {  # VENV: its vannorel-py script runs a command end to end
  PATH=/usr/bin:/bin VANNOREL_PROGRAM= VANNOREL_EXTENSION= "$1/bin/vannorel-py" analyze samples.wav \
    -o "$1.npz" >"$1.script.log" 2>&1 || { cat "$1.script.log"; fail "$1: vannorel-py analyze failed"; }
  [[ -s "$1.npz" ]] || fail "$1: vannorel-py analyze wrote no cues"
}

pip_install() {  # VENV ARGUMENTS...
  local venv=$1; shift
  /usr/bin/python3 -m venv --system-site-packages "$venv"
  "$venv/bin/python" -m pip install --no-build-isolation --no-index -q "$@" >"$venv.log" 2>&1 ||
    { cat "$venv.log"; fail "pip install $* failed"; }
}

pip_install wheel-venv tree/python
check wheel-venv "$scratch/tree/python"
check_script wheel-venv
[[ $(wheel-venv/bin/python -c 'import vannorel; print(vannorel.__file__)') == "$scratch/wheel-venv/"* ]] ||
  fail "the wheel's package is not in its environment"

pip_install editable-venv -e tree/python
check editable-venv "$scratch/tree/python"
check_script editable-venv
[[ $(editable-venv/bin/python -c 'import vannorel; print(vannorel.__file__)') == "$scratch/tree/python/"* ]] ||
  fail "the editable install does not run the copy's sources"
echo "check_pip_install: wheel and editable installs carry the extension and agree"
[ -n "${3:-}" ] || rm -rf "$scratch"
