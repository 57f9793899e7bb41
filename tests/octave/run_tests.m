function nfail = run_tests(module_dir, varargin)
%RUN_TESTS  End-to-end tests of the qpbo module inside this host.
%   NFAIL = RUN_TESTS(MODULE_DIR) puts MODULE_DIR (the folder holding the
%   built module) first on the path, runs every case in this process and
%   prints one line per failure and, last, "N passed, N failed".
%   RUN_TESTS(MODULE_DIR, PATTERN) runs only the cases whose name contains
%   PATTERN.
%
%   Run from a shell:
%     octave-cli -q --no-history --no-window-system \
%       --eval "exit(run_tests('build/octave') > 0)" </dev/null

here = fileparts(mfilename('fullpath'));
root = fileparts(fileparts(here));
addpath(here);
addpath(fullfile(root, 'matlab'));  % demo_qpbo; the module dir goes before it
if nargin >= 1 && ~isempty(module_dir)
  addpath(module_dir, '-begin');
end
pattern = '';
if numel(varargin) >= 1
  pattern = varargin{1};
end
clear('qpbo');
module = which('qpbo');
fprintf('module: %s\n', module);
if exist('OCTAVE_VERSION', 'builtin')
  fprintf('host: GNU Octave %s\n', OCTAVE_VERSION);
end

rand('state', 20240611);  %#ok<RAND>

cases = [message_cases(); behaviour_cases(root); toolbox_cases()];
% Cases that show a fault not yet mended. Each still runs: while it fails it
% is reported as a known fault (not counted as failed); once it passes it
% counts as failed until it is taken off this list.
known = known_faults();
npass = 0;
nfail = 0;
nknown = 0;
t0 = tic;
for k = 1:size(cases, 1)
  name = cases{k, 1};
  if ~isempty(pattern) && isempty(strfind(name, pattern))
    continue;
  end
  is_known = any(strcmp(name, known(:, 1)));
  try
    cases{k, 2}();
    if is_known
      nfail = nfail + 1;
      fprintf('FAIL %s: passes now; take it off the known faults\n', name);
    else
      npass = npass + 1;
    end
  catch err
    if is_known
      nknown = nknown + 1;
      fprintf('KNOWN FAULT %s: %s\n', name, err.message);
    else
      nfail = nfail + 1;
      fprintf('FAIL %s: %s\n', name, err.message);
    end
  end
end
fprintf('(%.1f s, %d known faults)\n', toc(t0), nknown);
fprintf('%d passed, %d failed\n', npass, nfail);
end

function known = known_faults()
known = cell(0, 2);
end

% =====================================================================
% Fixtures
% =====================================================================

function P = base_problem()
% Three variables, submodular: the unique minimum is [1; 0; 1].
P.U = int32([4 0 4; 0 9 0]);
P.PI = uint32([1 2; 2 3]);
P.PE = int32([0 0; 3 3; 3 3; 0 0]);
P.TI = uint32([1; 2; 3]);
P.TE = int32([0 0 0 0 0 0 0 1]');  % E111 = 1
end

function P = frustrated()
% A triangle whose pairs all prefer to differ: roof duality labels nothing,
% and the flip symmetry leaves probing nothing to fix.
P.U = 3;
P.PI = uint32([1 2 1; 2 3 3]);
P.PE = int32(repmat([2; 0; 0; 2], 1, 3));
end

function sanity()
% The call every failing case is followed by: the module must still work.
P = base_problem();
[L, C] = qpbo(P.U, P.PI, P.PE);
check(isequal(L, int32([1; 0; 1])) && isequal(C, int32([0; 0; 0])), ...
      'the call after a failure returned wrong results');
end

% =====================================================================
% Every message, with the inputs that raise it
% =====================================================================

function cases = message_cases()
P = base_problem();
U = P.U; PI = P.PI; PE = P.PE; TI = P.TI; TE = P.TE;
F = frustrated();
nargs = 'Unexpected number of input arguments.';
types = 'Types of the input arguments don''t agree.';
cellsz = 'options cell array has unexpected size.';
optcls = 'options should be int32s';
unsup = 'Inputs are of an unsupported type';
nouts = 'Unexpected number of outputs.';
real_ = 'Inputs must be real.';
pidim = 'Unexpected dimensions for PI';
picols = 'Without explicit indices, PI and PE should have the same number of columns';
pedim = 'Unexpected dimensions for PE';
picls = 'PI should be uint32s';
udim = 'Unexpected dimensions for U';
pecol = 'Column of PI references invalid column of PE';
pivar = 'Column of PI references invalid variable';
ucount = 'Invalid number of variables in U';
optcount = 'Invalid output count in options';
large = 'Problem too large';
tidim = 'Unexpected dimensions for TI';
ticols = 'Without explicit indices, TI and TE should have the same number of columns';
tedim = 'Unexpected dimensions for TE';
ticls = 'TI should be uint32s';
tecol = 'Column of TI references invalid column of TE';
tivar = 'Column of TI references invalid variable';
% The invalid-variable messages go on with the element, its value and the
% range, or the two elements that name one variable.
pirange = @(r, c, v, n) sprintf('%s: PI(%d,%d) is %d; variable indices are 1-based, from 1 to %d', pivar, r, c, v, n);
pitwice = @(c, v) sprintf('%s: PI(1,%d) and PI(2,%d) are both %d; a pairwise term needs two different variables', ...
                          pivar, c, c, v);
tirange = @(r, c, v, n) sprintf('%s: TI(%d,%d) is %d; variable indices are 1-based, from 1 to %d', tivar, r, c, v, n);
titwice = @(r1, r2, c, v) sprintf(['%s: TI(%d,%d) and TI(%d,%d) are both %d; a triple term needs three ' ...
                                   'different variables'], tivar, r1, c, r2, c, v);
needfn = 'options requires function name in second cell.';
cbfail = 'Callback fails or returns an array of unexpected type/size.';
% The callback's message goes on with the callee's own message, or with what
% it returned instead of the labels.
cbres = @(cls, n, want) sprintf(['%s It returned an array of class %s with %d elements; ' ...
                                 'expected a logical array of %d elements.'], cbfail, cls, n, want);
fevalarg = 'feval: first argument must be a string, inline function, or a function handle';
toobig = 'Energies too large for the solver''s number type';
finite = 'Energies must be finite';
cb_opts = int32([3 2 0]);
unset2 = cell(1, 2);
unset2{1} = cb_opts;  % its second element is left unset
big32 = int32(2^30);
huge64 = int64(2)^62;

% name, message, output count, inputs
t = {
  'no input',                               nargs, 1, {}
  'two inputs',                             nargs, 1, {U, PI}
  'seven inputs',                           nargs, 1, {U, PI, PE, TI, TE, int32(3), int32(3)}
  'U double, PE int32',                     types, 1, {double(U), PI, PE}
  'U int64, PE int32',                      types, 1, {int64(U), PI, PE}
  'U int32, PE double',                     types, 1, {U, PI, double(PE)}
  'TE double, PE int32',                    types, 1, {U, PI, PE, TI, double(TE)}
  'TE int64, PE int32, with options',       types, 1, {U, PI, PE, TI, int64(TE), int32(3)}
  'class mismatch before options error',    types, 1, {double(U), PI, PE, 1}
  'empty options cell',                     cellsz, 1, {U, PI, PE, {}}
  'three-element options cell',             cellsz, 1, {U, PI, PE, {cb_opts, 'sin', 1}}
  'empty options cell, six inputs',         cellsz, 1, {U, PI, PE, TI, TE, {}}
  'double options',                         optcls, 1, {U, PI, PE, 3}
  'double options with double energies',    optcls, 1, {double(U), PI, double(PE), [3 0 0]}
  'uint32 options',                         optcls, 1, {U, PI, PE, uint32(3)}
  'int64 options',                          optcls, 1, {U, PI, PE, int64(3)}
  'cell holding double options',            optcls, 1, {U, PI, PE, {[3 0]}}
  'cell with an unset first element',       optcls, 1, {U, PI, PE, cell(1, 1)}
  'options error before unsupported type',  optcls, 1, {int8(U), PI, int8(PE), 3}
  'int8 energies',                          unsup, 1, {int8(U), PI, int8(PE)}
  'single energies',                        unsup, 1, {single(U), PI, single(PE)}
  'uint32 energies',                        unsup, 1, {uint32(U), PI, uint32(PE)}
  'int16 energies, int32 options',          unsup, 1, {int16(U), PI, int16(PE), int32(3)}
  'logical PE',                             unsup, 1, {3, PI, PE ~= 0}
  'char PE',                                unsup, 1, {3, PI, char(PE + 65)}
  'three outputs',                          nouts, 3, {U, PI, PE}
  'no output (statement call)',             nouts, 0, {U, PI, PE}
  'three outputs, unsupported checked first', unsup, 3, {int8(U), PI, int8(PE)}
  'complex U',                              real_, 1, {complex(double(U)), PI, double(PE)}
  'complex one-element U',                  real_, 1, {complex(3, 0), PI, PE}
  'complex PE',                             real_, 1, {double(U), PI, complex(double(PE))}
  'complex PI',                             real_, 1, {U, complex(double(PI)), PE}
  'complex TI',                             real_, 1, {U, PI, PE, complex(double(TI)), TE}
  'complex TE',                             real_, 1, {double(U), PI, double(PE), TI, complex(double(TE))}
  'complex before output count',            nouts, 3, {complex(double(U)), PI, double(PE)}
  'PI with 4 rows',                         pidim, 1, {U, [PI; PI], PE}
  'PI with 1 row',                          pidim, 1, {U, PI(1, :), PE}
  'PI 2x3 with PE 4x2',                     picols, 1, {U, uint32([1 2 1; 2 3 3]), PE}
  'PE with 3 rows',                         pedim, 1, {U, PI, PE(1:3, :)}
  'PE with 5 rows',                         pedim, 1, {U, PI, [PE; PE(1, :)]}
  'PI 5 rows, PE 3 rows: PI first',         pidim, 1, {U, [PI; PI; PI(1, :)], PE(1:3, :)}
  'PI columns and PE rows wrong: columns first', picols, 1, {U, uint32([1 2 1; 2 3 3]), PE(1:3, :)}
  'double PI',                              picls, 1, {U, double(PI), PE}
  'int32 PI',                               picls, 1, {U, int32(PI), PE}
  'double PI with PE 3 rows: PE first',     pedim, 1, {U, double(PI), PE(1:3, :)}
  'U 3x5',                                  udim, 1, {int32(zeros(3, 5)), PI, PE}
  'U 1x2',                                  udim, 1, {int32([1 2]), PI, PE}
  'U 1x3',                                  udim, 1, {int32([1 2 3]), PI, PE}
  'PI class before U shape',                picls, 1, {int32(zeros(3, 5)), double(PI), PE}
  'one-element U negative',                 ucount, 1, {-1, PI, PE}
  'one-element U NaN',                      ucount, 1, {NaN, PI, PE}
  'one-element U Inf',                      ucount, 1, {Inf, PI, PE}
  'one-element U -Inf',                     ucount, 1, {-Inf, PI, PE}
  'one-element U 2^31',                     ucount, 1, {2^31, PI, PE}
  'one-element U 1e10',                     ucount, 1, {1e10, PI, PE}
  'one-element int64 U -5',                 ucount, 1, {int64(-5), PI, PE}
  'one-element uint32 U 2^32-1',            ucount, 1, {uint32(4294967295), PI, PE}
  'PE column 0',                            pecol, 1, {U, uint32([1 2; 2 3; 1 0]), PE}
  'PE column K+1',                          pecol, 1, {U, uint32([1 2; 2 3; 1 3]), PE}
  'PE column 2^32-1',                       pecol, 1, {U, uint32([1 2; 2 3; 4294967295 1]), PE}
  'PI variable 0',                          pirange(1, 2, 0, 3), 1, {U, uint32([1 0; 2 3]), PE}
  'PI variable N+1',                        pirange(2, 2, 4, 3), 1, {U, uint32([1 2; 2 4]), PE}
  'PI variable 2^32-1',                     pirange(1, 2, 4294967295, 3), 1, {U, uint32([1 4294967295; 2 3]), PE}
  'PI equal variables',                     pitwice(2, 2), 1, {U, uint32([1 2; 2 2]), PE}
  'PI variable beyond a count U',           pirange(2, 2, 3, 2), 1, {2, PI, PE}
  'PI: PE column checked first in a column', pecol, 1, {U, uint32([1 2; 2 2; 1 3]), PE}
  'PI: columns in order',                   pitwice(1, 1), 1, {U, uint32([1 5; 1 3; 1 3]), PE}
  'PI: variable error after earlier columns', pitwice(3, 3), 1, {U, uint32([1 2 3; 2 3 3; 1 2 1]), PE}
  'negative output count',                  optcount, 1, {U, PI, PE, int32(-1)}
  'negative output count in a cell',        optcount, 1, {U, PI, PE, {int32([-3 0 0])}}
  'negative output count, six inputs',      optcount, 1, {U, PI, PE, TI, TE, int32([-2147483647 0])}
  'N + T beyond 2^31-1',                    large, 1, {2147483647, PI, PE, TI, TE}
  'N + T beyond 2^31-1, int32 U',           large, 1, {int32(2147483647), PI, PE, TI, TE, int32([1 0 0])}
  'TI with 2 rows',                         tidim, 1, {U, PI, PE, uint32([1; 2]), TE}
  'TI with 5 rows',                         tidim, 1, {U, PI, PE, uint32([1; 2; 3; 1; 1]), TE}
  'TI 3x2 with TE 8x1',                     ticols, 1, {U, PI, PE, uint32([1 1; 2 2; 3 3]), TE}
  'TE with 7 rows',                         tedim, 1, {U, PI, PE, TI, TE(1:7)}
  'TE 1x8 with a 4-row TI',                 tedim, 1, {U, PI, PE, [TI; 1], TE'}
  'TE 1x8 with a 3-row TI: columns first',  ticols, 1, {U, PI, PE, TI, TE'}
  'one-element TE of another class',        tedim, 1, {U, PI, PE, uint32([1; 2; 3; 1]), 5}
  'TI 2 rows, TE 7 rows: TI first',         tidim, 1, {U, PI, PE, uint32([1; 2]), TE(1:7)}
  'double TI',                              ticls, 1, {U, PI, PE, double(TI), TE}
  'double TI, TE 7 rows: TE first',         tedim, 1, {U, PI, PE, double(TI), TE(1:7)}
  'PI checks before TI checks',             pidim, 1, {U, PI(1, :), PE, uint32([1; 2]), TE}
  'TE column 0',                            tecol, 1, {U, PI, PE, uint32([1; 2; 3; 0]), TE}
  'TE column S+1',                          tecol, 1, {U, PI, PE, uint32([1; 2; 3; 2]), TE}
  'TI variable 0',                          tirange(1, 1, 0, 3), 1, {U, PI, PE, uint32([0; 2; 3]), TE}
  'TI variable N+1',                        tirange(3, 1, 4, 3), 1, {U, PI, PE, uint32([1; 2; 4]), TE}
  'TI variables i = j',                     titwice(1, 2, 1, 2), 1, {U, PI, PE, uint32([2; 2; 3]), TE}
  'TI variables i = k',                     titwice(1, 3, 1, 3), 1, {U, PI, PE, uint32([3; 1; 3]), TE}
  'TI variables j = k',                     titwice(2, 3, 1, 3), 1, {U, PI, PE, uint32([1; 3; 3]), TE}
  'TI: TE column checked first in a column', tecol, 1, {U, PI, PE, uint32([1; 1; 3; 9]), TE}
  'TI: error in a later column',            tirange(3, 2, 9, 3), 1, {U, PI, PE, uint32([1 1; 2 2; 3 9; 1 1]), TE}
  'PI errors before triple terms are read', pirange(2, 2, 9, 3), 1, {U, uint32([1 2; 2 9]), PE, uint32([1; 1; 3; 9]), TE}
  'mode 2 with plain int32 options',        needfn, 1, {F.U, F.PI, F.PE, cb_opts}
  'mode 2 with a one-element cell',         needfn, 1, {F.U, F.PI, F.PE, {cb_opts}}
  'mode 2 with probing, plain options',     needfn, 2, {F.U, F.PI, F.PE, int32([3 2 2])}
  'mode 2, triple terms, one-element cell', needfn, 1, {F.U, F.PI, F.PE, TI, TE, {cb_opts}}
  'callback that errors',                   [cbfail ' callback fails on purpose'], 1, {F.U, F.PI, F.PE, {cb_opts, @(L) error('callback fails on purpose')}}
  'callback file that errors, by name',     [cbfail ' qpbo_test_cb_error: failing on purpose'], 1, {F.U, F.PI, F.PE, {cb_opts, 'qpbo_test_cb_error'}}
  'callback returning double',              cbres('double', 3, 3), 1, {F.U, F.PI, F.PE, {cb_opts, @(L) double(L > 0)}}
  'callback returning int32',               cbres('int32', 3, 3), 1, {F.U, F.PI, F.PE, {cb_opts, @(L) L}}
  'callback returning char',                cbres('char', 3, 3), 1, {F.U, F.PI, F.PE, {cb_opts, @(L) 'abc'}}
  'callback returning a cell',              cbres('cell', 3, 3), 1, {F.U, F.PI, F.PE, {cb_opts, @(L) {true, true, true}}}
  'callback returning too many logicals',   cbres('logical', 4, 3), 1, {F.U, F.PI, F.PE, {cb_opts, @(L) true(4, 1)}}
  'callback returning too few logicals',    cbres('logical', 2, 3), 1, {F.U, F.PI, F.PE, {cb_opts, @(L) true(2, 1)}}
  'callback returning an empty logical',    cbres('logical', 0, 3), 1, {F.U, F.PI, F.PE, {cb_opts, @(L) false(0, 1)}}
  'callback returning nothing',             [cbfail ' qpbo_test_cb_nothing: function called with too many outputs'], 1, {F.U, F.PI, F.PE, {cb_opts, 'qpbo_test_cb_nothing'}}
  'callback name of no function',           [cbfail ' feval: function ''qpbo_test_no_such_function'' not found'], 1, {F.U, F.PI, F.PE, {cb_opts, 'qpbo_test_no_such_function'}}
  'callback that is a number',              [cbfail ' ' fevalarg], 1, {F.U, F.PI, F.PE, {cb_opts, 42}}
  'callback left unset in the cell',        [cbfail ' ' fevalarg], 1, {F.U, F.PI, F.PE, unset2}
  'callback count follows the output count', cbres('logical', 3, 2), 1, {F.U, F.PI, F.PE, {int32([2 2 0]), @(L) true(3, 1)}}
  'callback error with probing and triples', [cbfail ' qpbo_test_cb_error: failing on purpose'], 2, {F.U, F.PI, F.PE, TI, TE, {int32([3 2 2]), 'qpbo_test_cb_error'}}
  'int32 energy 2^30',                      toobig, 1, {U, PI, [PE(:, 1), [0; big32; 0; 0]]}
  'int32 unary intmax',                     toobig, 1, {[U(:, 1:2), [intmax('int32'); 0]], PI, PE}
  'int32 unary intmin',                     toobig, 1, {[U(:, 1:2), [intmin('int32'); 0]], PI, PE}
  'int32 triple energy 2^29',               toobig, 1, {U, PI, PE, TI, int32([0 0 0 0 0 0 0 2^29])'}
  'int64 energy 2^62',                      toobig, 1, {int64(U), PI, [int64(PE(:, 1)), [0; huge64; 0; 0]]}
  'int64 unary intmin',                     toobig, 1, {[int64(U(:, 1:2)), [intmin('int64'); 0]], PI, int64(PE)}
  'int64 triple energy 2^62',               toobig, 1, {int64(U), PI, int64(PE), TI, [0 0 0 0 0 0 0 huge64]'}
  'double energy 1e308',                    toobig, 1, {double(U), PI, [double(PE(:, 1)), [0; 1e308; 0; 0]]}
  'double unary -1e308',                    toobig, 1, {[double(U(:, 1:2)), [-1e308; 0]], PI, double(PE)}
  'double triple energy 1e308',             toobig, 1, {double(U), PI, double(PE), TI, [0 0 0 0 0 0 0 1e308]'}
  'double NaN pairwise energy',             finite, 1, {double(U), PI, [double(PE(:, 1)), [0; NaN; 0; 0]]}
  'double Inf unary energy',                finite, 1, {[double(U(:, 1:2)), [Inf; 0]], PI, double(PE)}
  'double -Inf triple energy',              finite, 1, {double(U), PI, double(PE), TI, [0 0 0 -Inf 0 0 0 0]'}
  'double NaN in an unused PE column',      finite, 1, {double(U), uint32([1 2; 2 3; 1 1]), [double(PE), [NaN; 0; 0; 0]]}
};
cases = cell(size(t, 1), 2);
for k = 1:size(t, 1)
  cases{k, 1} = ['message: ' t{k, 1}];
  cases{k, 2} = make_error_case(t{k, 2}, t{k, 3}, t{k, 4});
end
end

function f = make_error_case(msg, nout, args)
f = @() expect_error(msg, nout, args);
end

function expect_error(msg, nout, args)
[~, printed, err] = call_module(nout, args); %#ok<ASGLU>
check(~isempty(err), 'no error; expected "%s"', msg);
got = strip_prefix(err.message);
check(strcmp(got, msg), 'got "%s", expected "%s"', got, msg);
sanity();
end

function [out, printed, err] = call_module(nout, args)
% Calls the module with NOUT outputs (0: as a statement), capturing what it
% prints, and returns the error instead of raising it.
out = cell(1, nout);
err = [];
if nout == 0
  printed = evalc('try, qpbo(args{:}); catch err, end');
else
  printed = evalc('try, [out{1:nout}] = qpbo(args{:}); catch err, end');
end
end

function m = strip_prefix(m)
% Octave prefixes a module's error with the module's name; MATLAB does not.
prefix = 'qpbo: ';
if strncmp(m, prefix, numel(prefix))
  m = m(numel(prefix) + 1:end);
end
end

function check(cond, varargin)
if ~cond
  error(varargin{:});
end
end

% =====================================================================
% Behaviour of successful calls
% =====================================================================

function cases = behaviour_cases(root)
cases = {
  'outputs: classes, shapes and counts',          @test_outputs
  'outputs: one output',                           @test_one_output
  'outputs: variable count from a one-element U',  @test_count_u
  'outputs: empty problem',                         @test_empty
  'options: output count',                          @test_output_count
  'options: empty, extra elements, cells',          @test_option_forms
  'options: every improvement mode',                @test_modes
  'options: probing passes',                        @test_probing_passes
  'options: 64-bit switch',                         @test_wide_switch
  'energies: double prints its warning',            @test_double_warning
  'energies: the three classes agree',              @test_classes_agree
  'energies: bounds let realistic energies through', @test_bounds_pass
  'triples: the reduction cases',                   @test_triple_cases
  'triples: shared columns, empty TI, hidden variables', @test_triple_forms
  'pairwise: shared PE columns and repeated pairs', @test_shared_pe
  'callback: handle, name and anonymous function',  @test_callback_forms
  'callback: receives the labels after probing',    @test_callback_input
  'callback: its proposal seeds the move',          @test_callback_seeds
  'callback: not called when all are labelled',     @test_callback_not_called
  'callback: called when probing labels all',       @test_callback_after_full_probe
  'random energies against brute force',            @test_random
  'double energies: probing labels agree with a global minimum', @test_double_probing
  'double energies: probing and the move far beyond 2^53', @test_double_large_holds
  'inputs are never written',                       @test_inputs_unchanged
  'failing calls leave memory where it was',        @test_memory
  'help text',                                      @test_help
  'demo writes its figure',                         @() test_demo(root)
};
end

function test_outputs()
P = base_problem();
[L, C] = qpbo(P.U, P.PI, P.PE);
check(isa(L, 'int32') && isequal(size(L), [3 1]), 'first output is %s %s', class(L), mat2str(size(L)));
check(isa(C, 'int32') && isequal(size(C), [3 1]), 'second output is %s %s', class(C), mat2str(size(C)));
check(isequal(L, int32([1; 0; 1])), 'labels %s', mat2str(L));
F = frustrated();
[L, C] = qpbo(F.U, F.PI, F.PE);
check(isequal(L, int32([-1; -1; -1])), 'frustrated triangle labels %s', mat2str(L));
check(isequal(C, int32([3; 0; 3])), 'frustrated triangle counts %s', mat2str(C));
end

function test_one_output()
P = base_problem();
L = qpbo(P.U, P.PI, P.PE);
check(isequal(L, int32([1; 0; 1])), 'labels %s', mat2str(L));
L = qpbo(P.U, P.PI, P.PE, P.TI, P.TE, int32([2 0 0]));
check(isequal(size(L), [2 1]), 'size %s', mat2str(size(L)));
end

function test_count_u()
PI = uint32(zeros(2, 0));
PE = int32(zeros(4, 0));
counts = {2.9, 2.9, int8(4), uint16(5), single(1.5), int64(3), 0, 7};
expect = [2, 2, 4, 5, 1, 3, 0, 7];
classes = {'int32', 'double', 'int32', 'int64', 'int32', 'int32', 'int32', 'double'};
for k = 1:numel(counts)
  pe = cast(PE, classes{k});
  [~, L, C] = evalc_call(counts{k}, PI, pe);
  check(isequal(size(L), [expect(k) 1]), 'U = %s (%s): size %s', num2str(double(counts{k})), ...
        class(counts{k}), mat2str(size(L)));
  % A variable without terms has both labels equally good; roof duality
  % still labels it.
  check(all(L >= 0) && isequal(C, int32([0; 0; 0])), 'U = %s: labels %s', ...
        num2str(double(counts{k})), mat2str(L));
end
% A count U with int32 terms among its variables.
[L, C] = qpbo(int8(3), uint32([1; 2]), int32([0; 5; 5; 0]));
check(numel(L) == 3 && isequal(C, int32([0; 0; 0])), 'int8 count with terms');
end

function [printed, L, C] = evalc_call(varargin)
args = varargin;
printed = evalc('[L, C] = qpbo(args{:});');
end

function test_empty()
combos = {
  {int32(zeros(2, 0)), uint32(zeros(2, 0)), int32(zeros(4, 0))}
  {zeros(2, 0), uint32(zeros(3, 0)), zeros(4, 0)}
  {0, uint32(zeros(2, 0)), int64(zeros(4, 0)), uint32(zeros(3, 0)), int64(zeros(8, 0))}
  {0, uint32(zeros(2, 0)), int32(zeros(4, 0)), int32([5 1 3])}
};
for k = 1:numel(combos)
  [~, L, C] = evalc_call(combos{k}{:});
  check(isa(L, 'int32') && isequal(size(L), [0 1]), 'case %d: first output %s %s', k, class(L), mat2str(size(L)));
  check(isequal(C, int32([0; 0; 0])), 'case %d: counts %s', k, mat2str(C));
end
end

function P = random_problem(n, m, t, nonsub, range, cls)
% Random energy over n variables with m pairwise and t triple terms; a
% share nonsub of the pairwise terms is non-submodular.
P.n = n;
P.U = cast(randi([-range, range], 2, n), cls);
pairs = zeros(2, m);
for c = 1:m
  pairs(:, c) = sort_pair(randperm(n, 2));
end
PE = randi([-range, range], 4, m);
for c = 1:m
  e = PE(:, c);
  s = (e(1) + e(4)) - (e(2) + e(3));  % > 0: non-submodular
  if rand() < nonsub
    if s <= 0
      e(1) = e(1) - s + randi([1, range]);
    end
  elseif s > 0
    e(1) = e(1) - s - randi([0, range]);
  end
  PE(:, c) = e;
end
P.PI = uint32(pairs);
P.PE = cast(PE, cls);
P.TI = uint32(zeros(3, 0));
P.TE = cast(zeros(8, 0), cls);
for c = 1:t
  P.TI(:, c) = uint32(randperm(n, 3))';
  P.TE(:, c) = cast(randi([-range, range], 8, 1), cls);
end
end

function p = sort_pair(p)
if rand() < 0.5
  p = p([2 1]);
end
end

function s = is_submodular(P)
e = double(P.PE);
s = all(e(1, :) + e(4, :) <= e(2, :) + e(3, :)) && isempty(P.TI);
end

function E = all_energies(P)
% Energy of every labelling (row r of X: labels of the n variables).
n = P.n;
X = dec2bin(0:2^n - 1, max(n, 1)) - '0';
X = X(:, end - n + 1:end);
U = double(P.U);
E = zeros(size(X, 1), 1);
if numel(U) > 1
  E = E + (1 - X) * U(1, :)' + X * U(2, :)';
end
PI = double(P.PI);
PE = double(P.PE);
for c = 1:size(PI, 2)
  col = c;
  if size(PI, 1) == 3
    col = PI(3, c);
  end
  idx = 1 + 2 * X(:, PI(1, c)) + X(:, PI(2, c));
  E = E + PE(idx, col);
end
if isfield(P, 'TI')
  TI = double(P.TI);
  TE = double(P.TE);
  for c = 1:size(TI, 2)
    col = c;
    if size(TI, 1) == 4
      col = TI(4, c);
    end
    idx = 1 + 4 * X(:, TI(1, c)) + 2 * X(:, TI(2, c)) + X(:, TI(3, c));
    E = E + TE(idx, col);
  end
end
end

function X = all_labellings(n)
X = dec2bin(0:2^n - 1, max(n, 1)) - '0';
X = X(:, end - n + 1:end);
end

function ok = some_minimum_agrees(P, L, E)
% Is there one global minimum that agrees with every 0 and 1 of L?
if nargin < 3
  E = all_energies(P);
end
X = all_labellings(P.n);
rows = E == min(E);
L = double(L(:))';
known = find(L >= 0);
agree = all(X(rows, known) == repmat(L(known), nnz(rows), 1), 2);
ok = any(agree);
end

function x = minimum_agreeing(P, L, E)
% A global minimum (column of 0/1) that agrees with every 0 and 1 of L, or [].
X = all_labellings(P.n);
L = double(L(:))';
known = find(L >= 0);
rows = find(E == min(E));
agree = all(X(rows, known) == repmat(L(known), numel(rows), 1), 2);
x = [];
if any(agree)
  x = X(rows(find(agree, 1)), :)';
end
end

function e = energy_of(P, L)
E = all_energies(P);
X = all_labellings(P.n);
L = double(L(:))';
row = find(all(X == repmat(L, size(X, 1), 1), 2));
e = E(row);
end

function args = problem_args(P, options)
if isempty(P.TI) && size(P.TI, 2) == 0 && ~isfield(P, 'force_triples')
  args = {P.U, P.PI, P.PE};
else
  args = {P.U, P.PI, P.PE, P.TI, P.TE};
end
if nargin >= 2
  args{end + 1} = options;
end
end

function [L, C] = solve(P, varargin)
% The module on problem P, its output text swallowed (double energies warn).
args = problem_args(P, varargin{:});
printed = evalc('[L, C] = qpbo(args{:});'); %#ok<NASGU>
end

function test_output_count()
P = random_problem(10, 20, 0, 0.5, 9, 'int32');
[L0, C0] = solve(P);
for count = [0 1 3 9 10 11 1000]
  [L, C] = solve(P, int32([count 0 0]));
  k = min(count, 10);
  check(isequal(size(L), [k 1]), 'count %d: size %s', count, mat2str(size(L)));
  check(isequal(L, L0(1:k)), 'count %d: labels differ from the full call', count);
  u = int32(nnz(L0(1:k) < 0));
  check(isequal(C, [u; 0; u]), 'count %d: counts %s', count, mat2str(C));
end
check(C0(1) == nnz(L0 < 0), 'unlabelled count');
% The limit also holds with probing and improvement.
[L, C] = solve(P, int32([3 1 2]));
check(numel(L) == 3 && all(L >= 0) && C(3) <= C(1) && C(1) <= 3, 'count 3 with probing and improvement');
end

function test_option_forms()
F = frustrated();
P = random_problem(8, 16, 0, 0.6, 9, 'int32');
% Mode 0 only: the improvement move's order is random, so its results
% are not compared between calls.
forms = {
  int32([]), {}
  {int32([])}, {}
  int32([8 0 0 0 7 7]), {}
  {int32([8 0 0])}, {}
  {int32([8 0 0]), 'sin'}, {}
  {int32([8 0 2]), 'qpbo_test_no_such_function'}, int32([8 0 2])
  int32([8 0 2 0 1]), int32([8 0 2 0])
  int32(8), {}
  int32([8 0]), {}
  int32([8 0 0 1]), {}
};
[L0, C0] = solve(P);
for k = 1:size(forms, 1)
  [L, C] = solve(P, forms{k, 1});
  if iscell(forms{k, 2})
    check(isequal(L, L0) && isequal(C, C0), 'form %d differs from no options', k);
  else
    [L2, C2] = solve(P, forms{k, 2});
    check(isequal(L, L2) && isequal(C, C2), 'form %d differs from its plain twin', k);
  end
end
% Outside mode 2 the second cell element is never used.
[L, C] = solve(P, {int32([8 1 0]), 'qpbo_test_no_such_function'});
check(all(L >= 0) && isequal(C, C0), 'mode 1 with an unused second element');
% The options cell also works with triple terms (six inputs).
[L, C] = qpbo(F.U, F.PI, F.PE, uint32([1; 2; 3]), int32(zeros(8, 1)), {int32([2 0 0])});
check(isequal(L, int32([-1; -1])) && isequal(C, int32([2; 0; 2])), 'six inputs with a cell: %s', mat2str(L));
end

function test_modes()
global qpbo_test_cb_log
F = frustrated();
E = energies_of_frustrated();
for mode = [1 -1 3 100 -2147483647]
  qpbo_test_cb_log = {};
  [L, C] = qpbo(F.U, F.PI, F.PE, {int32([3 mode 0]), 'qpbo_test_cb_record'});
  check(all(L == 0 | L == 1), 'mode %d left labels %s', mode, mat2str(L));
  check(isequal(C, int32([3; 0; 3])), 'mode %d: counts %s', mode, mat2str(C));
  check(isempty(qpbo_test_cb_log), 'mode %d called the function', mode);
  % Seeded with zeros (energy 6), the move must not end above it.
  check(E(L) <= 6, 'mode %d: energy %d above its seed', mode, E(L));
end
[L, C] = qpbo(F.U, F.PI, F.PE, int32([3 0 0]));
check(isequal(L, int32([-1; -1; -1])) && isequal(C, int32([3; 0; 3])), 'mode 0 labelled something');
[L, C] = qpbo(F.U, F.PI, F.PE, {int32([3 2 0]), @(L) true(size(L))});
check(all(L == 0 | L == 1) && E(L) <= 6 && isequal(C, int32([3; 0; 3])), 'mode 2: %s', mat2str(L));
end

function E = energies_of_frustrated()
% Energy of a labelling of the frustrated triangle, as a function.
E = @(L) 2 * ((L(1) == L(2)) + (L(2) == L(3)) + (L(1) == L(3)));
end

function test_probing_passes()
for trial = 1:25
  P = random_problem(9, 22, 0, 0.7, 9, 'int32');
  [L0, C0] = solve(P);
  for passes = [-3 0 1 2 5]
    [L, C] = solve(P, int32([9 0 passes]));
    check(C(1) == C0(1) && C(2) == 0, 'passes %d: counts %s', passes, mat2str(C));
    check(C(3) == nnz(L < 0), 'passes %d: third count %d, %d unlabelled', passes, C(3), nnz(L < 0));
    if passes <= 0
      check(isequal(L, L0) && C(3) == C0(1), 'passes %d probed', passes);
    else
      check(C(3) <= C0(1), 'probing lost labels');
      check(some_minimum_agrees(P, L), 'passes %d: labels in no global minimum', passes);
    end
  end
end
end

function test_wide_switch()
% The switch solves int32 energies in 64 bits: same labels as int64 input;
% ignored with int64 and double energies.
for trial = 1:20
  P = random_problem(8, 18, 2, 0.5, 50, 'int32');
  P.force_triples = true;
  Q = as_class(P, 'int64');
  D = as_class(P, 'double');
  for passes = [0 2]
    [a, ca] = solve(P, int32([8 0 passes 1]));
    [b, cb] = solve(Q, int32([8 0 passes 0]));
    [c, cc] = solve(Q, int32([8 0 passes 1]));
    [d, cd] = solve(D, int32([8 0 passes 1]));
    [e, ce] = solve(D, int32([8 0 passes 0]));
    check(isequal(a, b, c) && isequal(ca, cb, cc), 'int32 wide differs from int64 (passes %d)', passes);
    check(isequal(d, e) && isequal(cd, ce), 'switch changed double results');
  end
end
% Energies that only 64 bits hold: refused without the switch, solved with it.
P = base_problem();
PE = [P.PE, int32([0; 2^30; 2^30; 0])];
PI = uint32([1 2 1; 2 3 3]);
[~, ~, err] = call_module(1, {P.U, PI, PE, int32([3 0 0 0])});
check(~isempty(err), 'int32 energies of 2^30 accepted without the switch');
[L, C] = qpbo(P.U, PI, PE, int32([3 0 0 1]));
W = struct('n', 3, 'U', P.U, 'PI', PI, 'PE', PE);
check(isequal(C, int32([0; 0; 0])) && some_minimum_agrees(W, L), 'wide: %s', mat2str(L));
end

function Q = as_class(P, cls)
Q = P;
Q.U = cast(P.U, cls);
Q.PE = cast(P.PE, cls);
Q.TE = cast(P.TE, cls);
end

function test_double_warning()
% A real warning with an identifier: lastwarn sees it and warning('off', id)
% silences it; its text is the one the module always printed.
id = 'qpbo:nonIntegerEnergies';
text = 'using non-integer energies removes optimality guarantees!';
P = as_class(base_problem(), 'double');
lastwarn('');
[printed, L] = evalc_call(P.U, P.PI, P.PE);
[msg, got_id] = lastwarn();
check(strcmp(got_id, id) && ~isempty(strfind(msg, text)), 'lastwarn "%s" (%s)', msg, got_id);
check(~isempty(strfind(printed, text)), 'double call printed "%s"', printed);
check(isequal(L, int32([1; 0; 1])), 'double labels %s', mat2str(L));
% Raised before the driver's checks, so also by a failing call...
lastwarn('');
[~, ~, err] = call_module(3, {P.U, P.PI, P.PE});
[~, got_id] = lastwarn();
check(~isempty(err) && strcmp(got_id, id), 'failing double call: warning "%s"', got_id);
% ...but not when the entry rejects the call first.
lastwarn('');
[~, printed] = call_module(1, {P.U, P.PI, P.PE, [1 2]});
check(isempty(printed) && isempty(lastwarn()), 'entry error printed "%s"', printed);
% Turned off by its identifier.
state = warning('query', id);
warning('off', id);
lastwarn('');
printed = evalc_call(P.U, P.PI, P.PE);
warning(state.state, id);
check(isempty(printed) && isempty(lastwarn()), 'the warning turned off still shows: "%s"', printed);
% Integer energies warn about nothing.
Q = base_problem();
printed = evalc_call(Q.U, Q.PI, Q.PE);
check(isempty(printed), 'int32 call printed "%s"', printed);
printed = evalc_call(int64(Q.U), Q.PI, int64(Q.PE));
check(isempty(printed), 'int64 call printed "%s"', printed);
end

function test_classes_agree()
% Integer-valued energies are solved exactly in every instance.
for trial = 1:30
  P = random_problem(10, 24, mod(trial, 3), 0.5, 20, 'int32');
  P.force_triples = true;
  % Probing's big value differs between the classes (2^20, 2^47, 2^20),
  % so only the solve is compared across all three; with probing, int32
  % solved in 64 bits and int64 share theirs.
  [a, ca] = solve(P, int32([10 0 3 1]));
  [b, cb] = solve(as_class(P, 'int64'), int32([10 0 3]));
  check(isequal(a, b) && isequal(ca, cb), 'probing: int32 wide %s, int64 %s', mat2str(a'), mat2str(b'));
  for options = {int32([10 0 0]), int32([5 0 0])}
    [a, ca] = solve(P, options{1});
    [b, cb] = solve(as_class(P, 'int64'), options{1});
    [c, cc] = solve(as_class(P, 'double'), options{1});
    check(isequal(a, b, c) && isequal(ca, cb, cc), ...
          'classes disagree (trial %d, options %s): int32 %s, int64 %s, double %s', ...
          trial, mat2str(options{1}), mat2str(a'), mat2str(b'), mat2str(c'));
  end
end
end

function test_bounds_pass()
% Realistic magnitudes: int32 entries up to 1e5 on a grid (4 neighbours,
% up to 26 terms per variable with repeated pairs), doubles up to 1e80.
n = 16;
id = reshape(1:n, 4, 4);
pairs = [reshape(id(1:3, :), 1, []), reshape(id(:, 1:3), 1, []); ...
         reshape(id(2:4, :), 1, []), reshape(id(:, 2:4), 1, [])];
pairs = repmat(pairs, 1, 6);  % six copies of each pair: up to 24 terms a variable
m = size(pairs, 2);
P.n = n;
P.U = int32(randi([-1e5, 1e5], 2, n));
P.PI = uint32(pairs);
P.PE = int32(randi([-1e5, 1e5], 4, m));
P.TI = uint32(zeros(3, 0));
P.TE = int32(zeros(8, 0));
[L, C] = solve(P);
check(numel(L) == n && C(2) == 0 && some_minimum_agrees(P, L), 'int32 1e5 grid');
P.TI = uint32([1 2; 2 3; 3 4]);
P.TE = int32(randi([-1e5, 1e5], 8, 2));
P.force_triples = true;
[L, C] = solve(P, int32([n 1 2]));
check(all(L >= 0) && C(2) == 0, 'int32 1e5 grid with triples, probing, improvement');
D = as_class(P, 'double');
D.U = D.U * 1e75;
D.PE = D.PE * 1e75;
D.TE = D.TE * 1e75;
[L, C] = solve(D, int32([n 1 2]));
check(all(L >= 0) && C(2) == 0, 'double 1e80 energies');
Q = as_class(P, 'int64');
Q.PE = Q.PE * int64(1e6);
[L, C] = solve(Q);
check(numel(L) == n && C(2) == 0, 'int64 1e11 energies');
end

function test_triple_cases()
% Each triple term alone on three variables, against brute force: E111 = 1
% (delta < 0), E000 = 1 (delta > 0), all equal (delta = 0), random.
cols = {[0 0 0 0 0 0 0 1]', [1 0 0 0 0 0 0 0]', 5 * ones(8, 1), [0 0 0 0 0 0 0 -1]', ...
        [-1 0 0 0 0 0 0 0]', [3 -2 7 1 0 -5 2 4]', [0 1 1 0 1 0 0 1]'};
for k = 1:numel(cols)
  for cls = {'int32', 'int64', 'double'}
    P.n = 3;
    P.U = cast(3, cls{1});
    P.PI = uint32(zeros(2, 0));
    P.PE = cast(zeros(4, 0), cls{1});
    P.TI = uint32([1; 2; 3]);
    P.TE = cast(cols{k}, cls{1});
    [L, C] = solve(P);
    check(numel(L) == 3, 'hidden variable reported');
    check(some_minimum_agrees(P, L), 'term %d (%s): labels %s in no minimum', k, cls{1}, mat2str(L));
    check(C(1) == nnz(L < 0), 'term %d counts', k);
    [L, C] = solve(P, int32([3 1 2]));
    check(all(L >= 0), 'term %d: improvement left %s', k, mat2str(L));
  end
end
end

function test_triple_forms()
% Four-row TI sharing TE columns equals three-row TI with copied columns;
% a 3x0 TI adds nothing; triple terms combine with pairwise ones.
for trial = 1:30
  P = random_problem(9, 12, 4, 0.4, 9, 'int32');
  P.force_triples = true;
  share = [1 2 1 2];
  Q = P;
  Q.TI = [P.TI; uint32(share)];
  Q.TE = P.TE(:, 1:2);
  R = P;
  R.TE = P.TE(:, share);
  [a, ca] = solve(Q);
  [b, cb] = solve(R);
  check(isequal(a, b) && isequal(ca, cb), 'shared TE columns differ');
  check(some_minimum_agrees(Q, a), 'trial %d: labels in no global minimum', trial);
end
P = random_problem(7, 10, 0, 0.5, 9, 'int64');
[a, ca] = solve(P);
[b, cb] = qpbo(P.U, P.PI, P.PE, uint32(zeros(3, 0)), int64(zeros(8, 0)));
[c, cc] = qpbo(P.U, P.PI, P.PE, uint32(zeros(4, 0)), int64(zeros(8, 0)));
check(isequal(a, b, c) && isequal(ca, cb, cc), 'an empty TI changed the result');
% Hidden variables are never reported, even when N is small.
P = random_problem(4, 0, 6, 0, 9, 'int32');
[L, C] = solve(P, int32([100 0 0]));
check(numel(L) == 4 && C(1) <= 4, 'hidden variables reported: %d labels', numel(L));
end

function test_shared_pe()
for trial = 1:30
  P = random_problem(8, 14, 0, 0.5, 9, 'int32');
  pick = randi([1, 3], 1, 14);
  Q = P;
  Q.PI = [P.PI; uint32(pick)];
  Q.PE = P.PE(:, 1:3);
  R = P;
  R.PE = P.PE(:, pick);
  [a, ca] = solve(Q);
  [b, cb] = solve(R);
  check(isequal(a, b) && isequal(ca, cb), 'shared PE columns differ');
  check(some_minimum_agrees(Q, a), 'labels in no global minimum');
end
% The same pair many times, both orientations.
P.n = 2;
P.U = int32([0 0; 0 0]);
P.PI = uint32([1 2 1; 2 1 2]);
P.PE = int32([0 0 4; 3 -1 0; 1 5 0; 0 0 -2]);
P.TI = uint32(zeros(3, 0));
[L, C] = solve(P);
check(some_minimum_agrees(P, L) && C(1) == nnz(L < 0), 'repeated pairs: %s', mat2str(L));
end

function test_callback_forms()
global qpbo_test_cb_log
F = frustrated();
E = energies_of_frustrated();
forms = {@qpbo_test_cb_record, 'qpbo_test_cb_record', @(L) qpbo_test_cb_record(L)};
for k = 1:numel(forms)
  qpbo_test_cb_log = {};
  [L, C] = qpbo(F.U, F.PI, F.PE, {int32([3 2 0]), forms{k}});
  check(numel(qpbo_test_cb_log) == 1, 'form %d: %d calls', k, numel(qpbo_test_cb_log));
  check(all(L == 0 | L == 1) && isequal(C, int32([3; 0; 3])), 'form %d: %s', k, mat2str(L));
  % qpbo_test_cb_record proposes [1 0 1...]: energy 2 = the minimum; the
  % move may not end above it.
  check(E(L) <= 2, 'form %d: energy %d above the seed', k, E(L));
end
% The proposal may have any shape with the right count.
shapes = {@(L) true(1, 3), @(L) true(3, 1), @(L) logical([1 0 1]'), @(L) reshape(logical([1 0 1]), 1, 1, 3)};
for k = 1:numel(shapes)
  [L, C] = qpbo(F.U, F.PI, F.PE, {int32([3 2 0]), shapes{k}});
  check(all(L == 0 | L == 1) && isequal(C, int32([3; 0; 3])), 'shape %d: %s', k, mat2str(L));
end
% A built-in by name: 'isfinite' returns true for every label.
[L, C] = qpbo(F.U, F.PI, F.PE, {int32([3 2 0]), 'isfinite'});
check(all(L == 0 | L == 1) && isequal(C, int32([3; 0; 3])), 'isfinite: %s', mat2str(L));
end

function test_callback_input()
global qpbo_test_cb_log
for trial = 1:30
  P = random_problem(10, 26, 1, 0.8, 9, 'int32');
  P.force_triples = true;
  count = randi([5, 10]);
  passes = mod(trial, 3);
  [Lp, Cp] = solve(P, int32([count 0 passes]));
  qpbo_test_cb_log = {};
  [L, C] = solve(P, {int32([count 2 passes]), 'qpbo_test_cb_record'});
  if Cp(1) == 0
    check(isempty(qpbo_test_cb_log), 'called although all were labelled');
    check(isequal(L, Lp), 'labels changed without a callback');
    continue;
  end
  check(numel(qpbo_test_cb_log) == 1, '%d calls', numel(qpbo_test_cb_log));
  seen = qpbo_test_cb_log{1};
  check(isa(seen, 'int32') && isequal(size(seen), [count 1]), 'callback got %s %s', class(seen), mat2str(size(seen)));
  check(isequal(seen, Lp), 'callback saw %s, labels after probing are %s', mat2str(seen), mat2str(Lp));
  check(isequal(C, Cp), 'counts with the callback %s, without %s', mat2str(C), mat2str(Cp));
  check(all(L == 0 | L == 1), 'open labels after the move');
  known = Lp >= 0;
  check(isequal(L(known), Lp(known)), 'the move changed a proved label');
end
end

function test_callback_seeds()
% Started from a global minimum (that agrees with the proved labels) the
% move must stay on a global minimum, with and without probing (whose
% merges hand the seed to a representative, flipped for opposite merges).
for trial = 1:200
  n = 14;
  P = random_problem(n, 60, 0, 1.0, 5, 'int32');
  E = all_energies(P);
  passes = mod(trial, 3);
  [Lp, Cp] = solve(P, int32([n 0 passes]));
  best = minimum_agreeing(P, Lp, E);
  check(~isempty(best), 'trial %d: labels in no global minimum', trial);
  if Cp(3) == 0
    continue;
  end
  [Lb, Cb] = solve(P, {int32([n 2 passes]), @(x) logical(best)});
  check(isequal(Cb, Cp) && all(Lb == 0 | Lb == 1), 'trial %d: %s', trial, mat2str(Lb'));
  check(energy_of(P, Lb) == min(E), 'trial %d (%d passes): seeded with a minimum, ended at %g > %g', ...
        trial, passes, energy_of(P, Lb), min(E));
end
end

function test_callback_not_called()
global qpbo_test_cb_log
P = base_problem();
qpbo_test_cb_log = {};
[L, C] = qpbo(P.U, P.PI, P.PE, {int32([3 2 3]), 'qpbo_test_cb_record'});
check(isempty(qpbo_test_cb_log) && isequal(L, int32([1; 0; 1])) && isequal(C, int32([0; 0; 0])), 'submodular');
% Mode 2 without a function in the options succeeds when nothing is open.
[L, C] = qpbo(P.U, P.PI, P.PE, int32([3 2 3]));
check(isequal(L, int32([1; 0; 1])) && isequal(C, int32([0; 0; 0])), 'plain mode 2, all labelled');
% The open variables beyond the output count do not count.
F = frustrated();
U = int32([0 0 0 0; 0 0 0 0]);
PI = [F.PI, uint32([4; 1])];
PE = [F.PE, int32([0; 9; 9; 0])];
[L0, C0] = qpbo(U, PI, PE, int32([0 2 0]));
check(isempty(L0) && isequal(C0, int32([0; 0; 0])), 'count 0 with mode 2');
end

function test_callback_after_full_probe()
% Find an energy that roof duality leaves partly open and probing labels
% completely; mode 2 must still call the function and check its result.
global qpbo_test_cb_log
found = false;
for trial = 1:400
  P = random_problem(6, 10, 0, 0.6, 9, 'int32');
  [~, C] = solve(P, int32([6 0 3]));
  if C(1) > 0 && C(3) == 0
    found = true;
    break;
  end
end
check(found, 'no energy found that probing labels completely');
[Lp, ~] = solve(P, int32([6 0 3]));
qpbo_test_cb_log = {};
[L, C] = solve(P, {int32([6 2 3]), 'qpbo_test_cb_record'});
check(numel(qpbo_test_cb_log) == 1 && isequal(qpbo_test_cb_log{1}, Lp), 'callback not called with the probed labels');
check(isequal(L, Lp) && C(3) == 0, 'labels changed by an empty move');
[~, ~, err] = call_module(1, problem_args(P, {int32([6 2 3]), @(L) true(5, 1)}));
check(~isempty(err) && strcmp(strip_prefix(err.message), ...
      ['Callback fails or returns an array of unexpected type/size. It returned an array of ' ...
       'class logical with 5 elements; expected a logical array of 6 elements.']), 'result not checked: %s', err.message);
end

function test_random()
% Random energies for every instance: labels agree with one global minimum;
% submodular energies are labelled completely with a global minimum; the
% improvement move completes the labelling without losing a proved label
% and without ending above its seed.
classes = {'int32', 'int32 wide', 'int64', 'double'};
trials = 0;
for k = 1:numel(classes)
  for trial = 1:60
    n = randi([2, 10]);
    m = randi([0, 3 * n]);
    t = 0;
    if mod(trial, 3) == 0
      t = randi([1, 4]);
    end
    if n < 3
      t = 0;
    end
    nonsub = [0, 0.2, 0.6, 1];
    nonsub = nonsub(mod(trial, 4) + 1);
    cls = strtok(classes{k});
    P = random_problem(n, m, t, nonsub, 12, cls);
    P.force_triples = t > 0;
    wide = 0;
    if strcmp(classes{k}, 'int32 wide')
      wide = 1;
    end
    E = all_energies(P);
    [L, C] = solve(P, int32([n 0 0 wide]));
    where = sprintf('%s trial %d', classes{k}, trial);
    check(numel(L) == n && all(L >= -1 & L <= 1), '%s: labels %s', where, mat2str(L));
    check(isequal(C, int32([nnz(L < 0); 0; nnz(L < 0)])), '%s: counts %s', where, mat2str(C));
    check(some_minimum_agrees(P, L, E), '%s: labels %s in no global minimum', where, mat2str(L));
    if is_submodular(P)
      check(all(L >= 0) && energy_of(P, L) == min(E), '%s: submodular energy not solved', where);
    end
    passes = randi([1, 3]);
    [Lp, Cp] = solve(P, int32([n 0 passes wide]));
    check(some_minimum_agrees(P, Lp, E), '%s: probed labels %s in no global minimum (%d passes)', ...
          where, mat2str(Lp'), passes);
    check(Cp(1) == C(1) && Cp(3) == nnz(Lp < 0) && Cp(3) <= C(1), '%s: probing counts', where);
    % Seeded with a global minimum that agrees with the proved labels, the
    % move must end on a global minimum (it never rises above its seed);
    % this sees a seed given to the wrong representative or with the wrong
    % sign after probing merged variables.
    best = minimum_agreeing(P, Lp, E);
    if t == 0 && ~isempty(best)
      [Lb, Cb] = solve(P, {int32([n 2 passes wide]), @(x) logical(best)});
      check(all(Lb == 0 | Lb == 1) && isequal(Cb, Cp), '%s: seeded with a minimum: %s', where, mat2str(Lb'));
      check(energy_of(P, Lb) == min(E), '%s: seeded with a minimum, the move ended at %g > %g', ...
            where, energy_of(P, Lb), min(E));
    end
    for mode = [1 2]
      if mode == 1
        options = int32([n 1 passes wide]);
        seed = double(Lp);
        seed(seed < 0) = 0;
      else
        proposal = logical(mod(1:n, 2))';
        options = {int32([n 2 passes wide]), @(x) proposal};
        seed = double(Lp);
        seed(seed < 0) = proposal(seed < 0);
      end
      [Li, Ci] = solve(P, options);
      check(all(Li == 0 | Li == 1), '%s mode %d: open labels remain', where, mode);
      check(isequal(Ci, Cp), '%s mode %d: counts changed by the move', where, mode);
      known = Lp >= 0;
      check(isequal(Li(known), Lp(known)), '%s mode %d: a proved label changed', where, mode);
      if t == 0
        % With triple terms the hidden variables join the energy, so the
        % seed's energy over the reported variables alone does not bound.
        check(energy_of(P, Li) <= energy_of(P, seed), '%s mode %d: energy rose above the seed', where, mode);
      end
    end
    trials = trials + 1;
  end
end
check(trials == 240, 'ran %d trials', trials);
end

function test_double_probing()
% Integer-valued energies given as doubles: probing must label as it does
% for the integer classes, each label agreeing with a global minimum.
bad = 0;
first = '';
for trial = 1:80
  P = random_problem(10, 24, mod(trial, 3), 0.6, 20, 'double');
  P.force_triples = true;
  [L, C] = solve(P, int32([10 0 3]));
  if ~some_minimum_agrees(P, L)
    bad = bad + 1;
    if isempty(first)
      [Li, Ci] = solve(as_class(P, 'int32'), int32([10 0 3]));
      first = sprintf('labels %s (int32: %s)', mat2str(L'), mat2str(Li'));
    end
  end
end
check(bad == 0, '%d of 80 energies: labels in no global minimum; first: %s', bad, first);
end

function test_double_large_holds()
% A triangle whose pairs all prefer to differ, its first variable also
% preferring 1, at magnitudes far beyond the exact integers of doubles (yet
% well inside the energy bound): probing's holds and the move's fixing terms
% must still win over every flow. Rows: scale, options.
rows = {
  1e16, int32([3 0 1])
  1e16, int32([3 1 1])
  1e16, int32([3 1 0])
  1e80, int32([3 0 1])
  1e80, int32([3 1 3])
  1e80, int32([3 1 0])
};
for k = 1:size(rows, 1)
  s = rows{k, 1};
  options = rows{k, 2};
  P.n = 3;
  P.U = [s 0 0; 0 0 0];
  P.PI = uint32([1 2 1; 2 3 3]);
  P.PE = repmat([2; 0; 0; 2], 1, 3) * s;
  P.TI = uint32(zeros(3, 0));
  P.TE = zeros(8, 0);
  what = sprintf('scale %g, options %s', s, mat2str(options));
  try
    L = solve(P, options);
  catch err
    check(false, '%s: %s', what, err.message);
  end
  if options(2) == 0
    check(some_minimum_agrees(P, L), '%s: labels %s in no global minimum', what, mat2str(L'));
  else
    % The move completes the labels the same call proves without it, from
    % zeros, without raising the energy.
    proved = solve(P, int32([3 0 options(3)]));
    known = proved >= 0;
    check(all(L == 0 | L == 1) && isequal(L(known), proved(known)), ...
          '%s: labels %s, proved without the move %s', what, mat2str(L'), mat2str(proved'));
    check(energy_of(P, L) <= energy_of(P, max(proved, 0)), '%s: the move raised the energy', what);
  end
end
end

function test_inputs_unchanged()
P = random_problem(9, 20, 3, 0.7, 9, 'int32');
F = frustrated();
calls = {
  {P.U, P.PI, P.PE, P.TI, P.TE, {int32([9 2 3]), @(L) true(size(L))}}
  {double(P.U), P.PI, double(P.PE), P.TI, double(P.TE), int32([9 1 2])}
  {int64(P.U), [P.PI; uint32(1:20)], int64(P.PE), [P.TI; uint32([1 1 1])], int64(P.TE), int32([5 1 1 1])}
  {F.U, F.PI, F.PE, {int32([3 2 0]), 'qpbo_test_cb_record'}}
};
for k = 1:numel(calls)
  before = calls{k};
  args = calls{k};
  evalc('[L, C] = qpbo(args{:});');
  check(isequal(args, before), 'call %d wrote into its inputs', k);
  for a = 1:numel(args)
    check(isequal(args{a}, before{a}) && strcmp(class(args{a}), class(before{a})), 'call %d, input %d changed', k, a);
  end
end
end

function test_memory()
% Thousands of failing calls, each failing after the solver was built and
% solved, must not grow the process. The first rounds warm up the host.
n = 400;
id = reshape(1:n, 20, 20);
pairs = [reshape(id(1:19, :), 1, []), reshape(id(:, 1:19), 1, []); ...
         reshape(id(2:20, :), 1, []), reshape(id(:, 2:20), 1, [])];
m = size(pairs, 2);
% The callback cases need variables that the solve leaves open.
for tries = 1:50
  U = int32(randi([-20, 20], 2, n));
  PE = int32(randi([-20, 20], 4, m));
  [~, C] = qpbo(U, uint32(pairs), PE);
  if C(1) > 0
    break;
  end
end
bad_last = pairs;
bad_last(2, end) = n + 1;
% Every pair of the grid with its diagonals prefers different labels: the
% triangles are frustrated, neither the solve nor probing labels anything and
% the callback (or the want of one) is always reached, whatever the draws.
U0 = int32(zeros(2, n));
frustrated_pairs = [pairs, [reshape(id(1:19, 1:19), 1, []); reshape(id(2:20, 2:20), 1, [])]];
PE_open = int32(repmat([1; 0; 0; 1], 1, size(frustrated_pairs, 2)));
failing = {
  {U, uint32(bad_last), PE}                                                         % invalid variable, last column
  {U0, uint32(frustrated_pairs), PE_open, {int32([n 2 1]), @(L) error('no')}}        % callback error after probing
  {U0, uint32(frustrated_pairs), PE_open, {int32([n 2 0]), @(L) true(3, 1)}}         % wrong size
  {U0, uint32(frustrated_pairs), PE_open, int32([n 2 1])}                            % no function
  {U, uint32(pairs), PE, uint32([1; 2; 3; 0]), int32(zeros(8, 1))}                  % TE column
  {U, uint32(pairs), PE, uint32([1; 2; 2]), int32(zeros(8, 1))}                     % TI variable
  {U, uint32(pairs), PE, {}}                                                         % entry error
};
[~, ~, err] = call_module(1, failing{2});
check(~isempty(err), 'the failing calls do not fail');
rounds = 600;
for round = 1:40
  run_failing(failing, 1);
end
before = rss_kb();
for round = 1:rounds
  run_failing(failing, 1);
end
after = rss_kb();
grown = after - before;
% Each of these calls allocates well over 20 kB; keeping even a tenth of
% that per call would grow the process by more than 8 MB. A sanitizer's
% quarantine of freed blocks adds its own size (QPBO_TEST_RSS_SLACK_KB).
slack = str2double(getenv('QPBO_TEST_RSS_SLACK_KB'));
if isnan(slack)
  slack = 0;
end
check(grown < 8192 + slack, '%d failing calls grew the process by %d kB (%d -> %d)', ...
      rounds * numel(failing), grown, before, after);
sanity();
end

function run_failing(failing, nout)
for k = 1:numel(failing)
  [~, ~, err] = call_module(nout, failing{k});
  if isempty(err)
    error('failing call %d succeeded', k);
  end
end
end

function kb = rss_kb()
text = fileread('/proc/self/status');
tok = regexp(text, 'VmRSS:\s*(\d+)\s*kB', 'tokens', 'once');
check(~isempty(tok), 'no VmRSS in /proc/self/status');
kb = str2double(tok{1});
end

function test_help()
text = evalc('help qpbo');
needles = {'L = QPBO(U, PI, PE)', '[L, C] = QPBO(...)', 'TI, TE, OPTIONS', ...
            'Callback fails or returns an array of unexpected type/size.', ...
            'Column of TI references invalid variable', 'NOT a global minimum', ...
            'Probe can''t fix nodes - overflow likely.', 'Unspecified Error', ...
            'Example 1', 'Example 2', '-1'};
for k = 1:numel(needles)
  check(~isempty(strfind(text, needles{k})), 'help text lacks "%s"', needles{k});
end
% Both examples run and say what they claim.
U = int32([4 0 4; 0 9 0]);
PI = uint32([1 2; 2 3]);
PE = int32([0 0; 3 3; 3 3; 0 0]);
[L, C] = qpbo(U, PI, PE);
check(isequal(L, int32([1; 0; 1])) && isequal(C, int32([0; 0; 0])), 'example 1');
PI = uint32([1 2 1; 2 3 3]);
PE = int32(repmat([2; 0; 0; 2], 1, 3));
L = qpbo(3, PI, PE);
check(isequal(L, int32([-1; -1; -1])), 'example 2, solve');
[L, C] = qpbo(3, PI, PE, {int32([3 2 1]), @(L) L == 0});
E = energies_of_frustrated();
check(all(L == 0 | L == 1) && E(L) <= 6 && isequal(C, int32([3; 0; 3])), 'example 2, move');
end

function test_demo(root)
out = tempname();
mkdir(out);
cleanup = onCleanup(@() rmdir(out, 's'));
printed = evalc('info = demo_qpbo(''size'', 48, ''outdir'', out);');
check(exist(info.figure, 'file') == 2, 'no figure at %s', info.figure);
img = imread(info.figure);
check(size(img, 1) >= 4 * 48 && size(img, 2) >= 3 * 48, 'figure is %s', mat2str(size(img)));
check(info.segment.unlabelled == 0 && info.denoise.unlabelled == 0, 'a submodular task left pixels open');
check(info.segment.wrong_pixels < info.segment.wrong_pixels_data_only, 'segmentation no better than the data term');
check(info.denoise.wrong_pixels < info.denoise.wrong_pixels_noisy, 'denoising made it worse');
check(info.deblur.after_solve >= info.deblur.after_probe, 'probing counts');
check(info.deblur.after_improve == 0, 'the move left pixels open');
check(info.deblur.lower_bound <= info.deblur.energy, 'deblurring: bound above the energy');
check(all(diff(info.fusion.energies) <= 0), 'fusion: the energy rose');
check(info.fusion.mean_error < info.fusion.mean_error_noisy, 'fusion made it worse');
% The times add up: each task's parts to its time, the tasks and the
% figure to the whole.
tasks = {info.segment, info.denoise, info.deblur, info.fusion};
for k = 1:numel(tasks)
  s = tasks{k}.seconds;
  parts = s.build + s.rest;
  names = {'solve', 'probe', 'move', 'fusion'};
  for j = 1:numel(names)
    if isfield(s, names{j})
      parts = parts + s.(names{j});
    end
  end
  check(abs(parts - s.total) < 1e-6 && all(structfun(@(v) v >= -1e-9, s)), 'task %d: times %s', k, ...
        mat2str(cell2mat(struct2cell(s))'));
end
check(sum(info.seconds.tasks) + info.seconds.figure <= info.seconds.total + 1e-6, 'the tasks exceed the total');
check(~isempty(strfind(printed, 'unlabelled')) && ~isempty(strfind(printed, 'in all')), 'demo printed no counts');
end
