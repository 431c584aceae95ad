# One build of the source tree per Python, sourced by scripts/install.sh and
# scripts/run_tests.sh. install_build PYTHON installs pemux with the service
# extra into PYTHON's venv from a wheel of this source tree, kept in
# build/wheel-X.Y/ beside the digest of the sources it was built from; the
# wheel is built only when the sources changed since, and installed only
# when the venv holds another build.

# A digest of every file the build reads, and of the Python it is for.
source_digest() { # python
  {
    "$1" -c 'import sys; print(sys.version)'
    find pyproject.toml CMakeLists.txt LICENSE cmake c_library python_library \
      service/pemux_service -type f ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 |
      sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}

install_build() { # python
  local py=$1 digest v wheels stamp
  digest=$(source_digest "$py")
  v=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  wheels=build/wheel-$v
  stamp=$("$py" -c 'import sys; print(sys.prefix)')/pemux-source.sha256
  if [ "$(cat "$wheels/source.sha256" 2>/dev/null)" != "$digest" ]; then
    echo "== building pemux for Python $v (a wheel of this source tree, in $wheels)"
    rm -rf "$wheels"
    "$py" -m pip wheel -q --no-deps --wheel-dir "$wheels" .
    echo "$digest" >"$wheels/source.sha256"
  fi
  if [ "$(cat "$stamp" 2>/dev/null)" != "$digest" ]; then
    echo "== installing that build, with the service extra, for Python $v"
    local wheel
    wheel=$(echo "$wheels"/pemux-*.whl)
    "$py" -m pip install -q "$wheel[service]"
    # The same version may be installed already, from other sources.
    "$py" -m pip install -q --force-reinstall --no-deps "$wheel"
    echo "$digest" >"$stamp"
  else
    echo "== pemux for Python $v: installed, built from these sources"
  fi
}
