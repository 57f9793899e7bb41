#!/usr/bin/env bash
# The installed toolbox: `cmake --install BUILD --prefix` a fresh folder, then
# in octave-cli addpath the one installed folder and use the module and the
# .m files from there alone (help, qpbo_minimize, a fusion move).
#   tests/octave/install_check.sh BUILD_DIR WORK_DIR
set -uo pipefail
BUILD=$1
WORK=$2
rm -rf "$WORK"
mkdir -p "$WORK"
if ! cmake --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1; then
    cat "$WORK/install.log"
    echo "0 passed, 1 failed"
    exit 1
fi
DIR=$WORK/prefix/share/qpbo/matlab
for f in qpbo.mex qpbo.m qpbo_minimize.m qpbo_grid.m qpbo_energy.m qpbo_fuse.m qpbo_fusion_minimize.m \
         qpbo_export.m demo_qpbo.m build_qpbo.m private/qpbo_options.m private/qpbo_energy_args.m; do
    if [ ! -f "$DIR/$f" ]; then
        echo "not installed: $DIR/$f"
        echo "0 passed, 1 failed"
        exit 1
    fi
done
cd "$WORK"
exec octave-cli -q --no-history --no-window-system --no-init-file --eval "
  addpath('$DIR');
  fails = 0;
  try
    assert(strcmp(which('qpbo'), fullfile('$DIR', 'qpbo.mex')));
    assert(~isempty(strfind(evalc('help qpbo_minimize'), 'QPBO_MINIMIZE')));
    [L, info] = qpbo_minimize(3, [1 2 1; 2 3 3], repmat([2; 0; 0; 2], 1, 3), 'Improve', 'zeros', 'Seed', 1);
    assert(all(L >= 0) && info.energy == qpbo_energy(3, [1 2 1; 2 3 3], repmat([2; 0; 0; 2], 1, 3), L));
    L = qpbo_fuse([0 1; 1 0; 0 1], qpbo_grid([3 1]), [0 1; 1 0], [1; 1; 1], [2; 2; 2]);
    assert(isequal(size(L), [3 1]));
  catch err
    fails = 1;
    disp(err.message);
  end
  printf('%d passed, %d failed\n', 1 - fails, fails);
  exit(fails);" </dev/null
