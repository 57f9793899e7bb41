function nfail = soak(module_dir, ncalls, reference, workdir, seed)
%SOAK  Many random calls of the qpbo module in this one host process.
%   NFAIL = SOAK(MODULE_DIR, NCALLS, REFERENCE, WORKDIR, SEED) puts the
%   module of MODULE_DIR first on the path and makes NCALLS random calls,
%   valid and invalid, of varied sizes:
%     - every invalid call is built to raise one known message, and must
%       raise exactly that message;
%     - every valid call must return; its energy is written to a batch file
%       in WORKDIR, and the program REFERENCE (qpbo_reference_labels) solves
%       the batch with the solver directly. Without the improvement move the
%       labels and counts must be the reference's; with it, the counts must
%       be the reference's, the reference's labels must be kept, every other
%       reported variable must get 0 or 1, and (when nothing hides part of
%       the seed: no probing, no triple terms, every variable reported) the
%       energy must not exceed that of the seed;
%     - the process's resident memory at the end must be within
%       QPBO_SOAK_RSS_SLACK_KB (default 5120) of its value after the first
%       hundred calls.
%   The inputs of the first failing calls are saved in WORKDIR as
%   soak_failure_<call>.mat (variables args, nout, expected) for replay:
%     load(file); [out{1:max(nout,1)}] = qpbo(args{:})
%   The last line printed is "N passed, N failed"; one call is one case.

if nargin < 5 || isempty(seed)
  seed = 1;
end
here = fileparts(mfilename('fullpath'));
addpath(here);
addpath(module_dir, '-begin');
clear('qpbo');
fprintf('soak: module %s, %d calls, seed %d\n', which('qpbo'), ncalls, seed);
rand('state', seed);   %#ok<RAND>
randn('state', seed);  %#ok<RAND>
if ~exist(workdir, 'dir')
  mkdir(workdir);
end

S.reference = reference;
S.in_file = fullfile(workdir, 'soak_energies.bin');
S.out_file = fullfile(workdir, 'soak_labels.bin');
S.workdir = workdir;
S.pass = 0;
S.fail = 0;
S.saved = 0;
S.valid = 0;
S.invalid = 0;
S.improved = 0;
S.energy_checked = 0;
S.kinds = invalid_kinds();
S.kind_count = zeros(1, numel(S.kinds));
S.t_module = 0;
S.t_reference = 0;
pending = {};
S.fid = fopen(S.in_file, 'wb');
rss_100 = NaN;
t0 = tic;

for k = 1:ncalls
  if rand() < 0.3
    S = invalid_call(S, k);
  else
    [S, entry] = valid_call(S, k);
    if ~isempty(entry)
      pending{end + 1} = entry;  %#ok<AGROW>
    end
  end
  % Batches of the same size throughout, so that what the soak itself holds
  % between batches is the same when memory is measured.
  if mod(k, 100) == 0 || k == ncalls
    [S, pending] = flush_batch(S, pending);
  end
  if k == min(100, ncalls)
    rss_100 = rss_kb();
  end
  if mod(k, 1000) == 0 && k < ncalls
    fprintf('soak: after %d calls: resident memory %d kB, %d failed so far\n', k, rss_kb(), S.fail);
  end
end
fclose(S.fid);
rss_end = rss_kb();
elapsed = toc(t0);

slack = str2double(getenv('QPBO_SOAK_RSS_SLACK_KB'));
if isnan(slack)
  slack = 5120;
end
fprintf('soak: %d calls: %d valid (%d with the improvement move, %d of them energy-checked), %d invalid\n', ...
        ncalls, S.valid, S.improved, S.energy_checked, S.invalid);
fprintf('soak: invalid calls by message:\n');
for j = 1:numel(S.kinds)
  fprintf('  %5d  %s\n', S.kind_count(j), S.kinds{j});
end
fprintf('soak: resident memory after %d calls %d kB, at the end %d kB (growth %+d kB, allowed %d kB)\n', ...
        min(100, ncalls), rss_100, rss_end, rss_end - rss_100, slack);
fprintf('soak: %.1f s in all, %.1f s in the module, %.1f s in the reference\n', ...
        elapsed, S.t_module, S.t_reference);
if rss_end - rss_100 > slack
  S.fail = S.fail + 1;
  fprintf('FAIL memory: resident memory grew by %d kB\n', rss_end - rss_100);
end
nfail = S.fail;
fprintf('%d passed, %d failed\n', S.pass, S.fail);
end

% =====================================================================
% Random energies
% =====================================================================

function P = random_energy(max_n)
% A random valid energy: class, size, terms, and the options of a call.
classes = {'int32', 'int32', 'int64', 'double'};
P.class = classes{randi(numel(classes))};
r = rand();
if r < 0.05
  N = 0;
elseif r < 0.55
  N = randi(30);
elseif r < 0.85
  N = randi([30 300]);
else
  N = randi([300 3000]);
end
N = min(N, max_n);
P.N = N;
% Magnitudes kept inside what every instance holds with probing (the int32
% instance holds variables with 2^20 per term).
switch P.class
  case 'int32'
    R = 10^randi([1 3]);
  case 'int64'
    R = 10^randi([1 11]);
  otherwise
    R = 10^randi([-2 6]);
end
P.R = R;

if N >= 1 && rand() < 0.9
  P.U = energies(P, 2, N);
  P.unary = true;
else
  P.unary = false;
  count_classes = {'double', 'int32', 'uint32', 'int64', 'single', 'uint8'};
  cls = count_classes{randi(numel(count_classes))};
  if strcmp(cls, 'double') || strcmp(cls, 'single')
    P.U = cast(N + 0.9 * rand(), cls);  % truncated toward zero
  else
    P.U = cast(N, cls);
  end
  if strcmp(cls, 'uint8') && N > 255
    P.U = N;
  end
end

% Pairwise terms on two different variables each.
if N >= 2
  M = randi([0 3 * N]);
else
  M = 0;
end
i = randi(max(N, 1), 1, M);
j = mod(i - 1 + randi(max(N - 1, 1), 1, M), max(N, 1)) + 1;
if rand() < 0.5
  P.PI = uint32([i; j]);
  P.PE = energies(P, 4, M);
else
  K = randi([1 max(1, M + 1)]);
  P.PI = uint32([i; j; randi(K, 1, M)]);
  P.PE = energies(P, 4, K);
end

% Triple terms on three different variables each.
P.triples = N >= 3 && rand() < 0.35;
if P.triples
  T = randi([0 min(500, ceil(N / 2))]);
  a = randi(N, 1, T);
  b = mod(a - 1 + randi(N - 1, 1, T), N) + 1;
  c = randi(N, 1, T);
  bad = c == a | c == b;
  while any(bad)
    c(bad) = randi(N, 1, nnz(bad));
    bad = c == a | c == b;
  end
  if rand() < 0.5
    P.TI = uint32([a; b; c]);
    P.TE = energies(P, 8, T);
  else
    Sc = randi([1 max(1, T + 1)]);
    P.TI = uint32([a; b; c; randi(Sc, 1, T)]);
    P.TE = energies(P, 8, Sc);
  end
else
  P.TI = [];
  P.TE = [];
end

% Options.
P.opts = [];
P.opts_form = 'none';  % 'none', 'vector', 'cell1', 'cell2'
P.callback = [];
P.callback_kind = '';
if rand() < 0.75
  len = randi([0 4]);
  o = zeros(1, len);
  if len >= 1
    if rand() < 0.7
      o(1) = N;
    else
      o(1) = randi([0 N + 3]);
    end
  end
  modes = [0 0 0 1 1 -1 3 2 2 2];
  if len >= 2
    o(2) = modes(randi(numel(modes)));
  end
  passes = [0 0 1 1 2 5 -1];
  if len >= 3
    o(3) = passes(randi(numel(passes)));
  end
  if len >= 4
    o(4) = randi([0 1]);
  end
  P.opts = int32(o);
  if len >= 2 && o(2) == 2
    P.opts_form = 'cell2';
    [P.callback, P.callback_kind] = good_callback();
  else
    forms = {'vector', 'vector', 'cell1', 'cell2'};
    P.opts_form = forms{randi(numel(forms))};
    if strcmp(P.opts_form, 'cell2')
      [P.callback, P.callback_kind] = good_callback();
    end
  end
end
end

function E = energies(P, rows, cols)
% rows x cols energies of the class of P, in magnitude up to P.R.
R = P.R;
switch P.class
  case 'double'
    E = (2 * rand(rows, cols) - 1) * R;
    if rand() < 0.5
      E = round(E);
    end
  otherwise
    E = cast(randi([-R R], rows, cols), P.class);
end
end

function [f, kind] = good_callback()
kinds = {'nonzero', 'keep', 'all true', 'all false row'};
kind = kinds{randi(numel(kinds))};
switch kind
  case 'nonzero'
    f = @(L) L ~= 0;
  case 'keep'
    f = 'qpbo_soak_cb_keep';
  case 'all true'
    f = @(L) true(size(L));
  case 'all false row'
    f = @(L) false(1, numel(L));
end
end

function p = proposal_of(kind, L)
% What good_callback's function proposes for the labels L it receives.
switch kind
  case 'nonzero'
    p = L ~= 0;
  case 'keep'
    p = L < 0;
  case 'all true'
    p = true(size(L));
  otherwise
    p = false(size(L));
end
end

function args = call_args(P)
args = {P.U, P.PI, P.PE};
if P.triples
  args = [args, {P.TI, P.TE}];
end
switch P.opts_form
  case 'vector'
    args{end + 1} = P.opts;
  case 'cell1'
    args{end + 1} = {P.opts};
  case 'cell2'
    args{end + 1} = {P.opts, P.callback};
end
end

function [n_out, improve, passes, wide] = settings_of(P)
o = P.opts;
if strcmp(P.opts_form, 'none')
  o = [];
end
n_out = P.N;
if numel(o) >= 1 && o(1) < n_out
  n_out = double(o(1));
end
improve = 0;
if numel(o) >= 2
  improve = double(o(2));
end
passes = 0;
if numel(o) >= 3
  passes = double(o(3));
end
wide = numel(o) >= 4 && o(4) ~= 0;
end

% =====================================================================
% Calling the module
% =====================================================================

function [out, printed, err, seconds] = call_module(nout, args)
out = cell(1, max(nout, 1));
err = [];
t = tic;
if nout == 0
  printed = evalc('try, qpbo(args{:}); catch err, end');
else
  printed = evalc('try, [out{1:nout}] = qpbo(args{:}); catch err, end');
end
seconds = toc(t);
end

function m = strip_prefix(m)
prefix = 'qpbo: ';
if strncmp(m, prefix, numel(prefix))
  m = m(numel(prefix) + 1:end);
end
end

function S = record(S, ok, k, what, args, nout, expected)
if ok
  S.pass = S.pass + 1;
  return;
end
S.fail = S.fail + 1;
fprintf('FAIL call %d: %s\n', k, what);
if S.saved < 20
  S.saved = S.saved + 1;
  file = fullfile(S.workdir, sprintf('soak_failure_%d.mat', k));
  save('-binary', file, 'args', 'nout', 'expected');
  fprintf('     inputs saved in %s\n', file);
end
end

% =====================================================================
% Valid calls
% =====================================================================

function [S, entry] = valid_call(S, k)
entry = [];
P = random_energy(3000);
args = call_args(P);
nout = randi(2);
global qpbo_soak_cb_seen
qpbo_soak_cb_seen = [];
[out, printed, err, seconds] = call_module(nout, args);
S.t_module = S.t_module + seconds;
S.valid = S.valid + 1;
% Double energies raise the module's warning (shown with Octave's own
% prefix and call trace); others print nothing.
warning_text = 'using non-integer energies removes optimality guarantees!';
is_double = strcmp(P.class, 'double');
if ~isempty(err)
  S = record(S, false, k, sprintf('valid call failed: "%s"', err.message), args, nout, 'labels');
  return;
end
if (is_double && isempty(strfind(printed, warning_text))) || (~is_double && ~isempty(printed))
  S = record(S, false, k, sprintf('printed "%s"', printed), args, nout, 'labels');
  return;
end
[n_out, improve, passes, wide] = settings_of(P);
L = out{1};
if ~(isa(L, 'int32') && isequal(size(L), [n_out 1]))
  S = record(S, false, k, sprintf('first output is %s of size %s', class(L), mat2str(size(L))), ...
             args, nout, 'labels');
  return;
end
C = [];
if nout == 2
  C = out{2};
  if ~(isa(C, 'int32') && isequal(size(C), [3 1]))
    S = record(S, false, k, 'second output is not a 3x1 int32', args, nout, 'labels');
    return;
  end
end
% The reference solves the same energy without the improvement move.
write_record(S.fid, P, n_out, passes, wide);
entry.k = k;
entry.L = L;
entry.C = C;
entry.improve = improve;
entry.passes = passes;
entry.nout = nout;
entry.args = [];
entry.P = [];
entry.seen = qpbo_soak_cb_seen;
entry.callback_kind = '';
if improve ~= 0
  S.improved = S.improved + 1;
  if improve == 2
    entry.callback_kind = P.callback_kind;
  end
  % The energy of the seed is known only when nothing hides part of it.
  if passes <= 0 && ~P.triples && n_out == P.N
    entry.P = P;
  end
end
entry.args = args;
end

function write_record(fid, P, n_out, passes, wide)
switch P.class
  case 'double'
    kind = 0;
  case 'int32'
    kind = 1 + wide;
  otherwise
    kind = 3;
end
pi_rows = size(P.PI, 1);
if P.triples
  T = size(P.TI, 2); ti_rows = size(P.TI, 1); Sc = size(P.TE, 2);
else
  T = 0; ti_rows = 3; Sc = 0;
end
head = int32([kind, P.N, P.unary, size(P.PI, 2), pi_rows, size(P.PE, 2), T, ti_rows, Sc, n_out, passes]);
write_bytes(fid, head);
if P.unary
  write_bytes(fid, P.U);
end
write_bytes(fid, P.PI);
write_bytes(fid, P.PE);
if P.triples
  write_bytes(fid, P.TI);
  write_bytes(fid, P.TE);
end
end

function write_bytes(fid, x)
% Exact bytes of the array, whatever its class.
if isempty(x)
  return;
end
fwrite(fid, typecast(x(:), 'uint8'), 'uint8');
end

function [S, pending] = flush_batch(S, pending)
fclose(S.fid);
if ~isempty(pending)
  t = tic;
  [status, text] = system(sprintf('"%s" "%s" "%s" 2>&1', S.reference, S.in_file, S.out_file));
  S.t_reference = S.t_reference + toc(t);
  if status ~= 0
    for j = 1:numel(pending)
      S = record(S, false, pending{j}.k, sprintf('the reference failed: %s', text), ...
                 pending{j}.args, pending{j}.nout, 'labels');
    end
  else
    fid = fopen(S.out_file, 'rb');
    for j = 1:numel(pending)
      status = fread(fid, 1, 'int32=>int32');
      n = fread(fid, 1, 'int32=>double');
      R.labels = fread(fid, n, 'int32=>int32');
      R.labels = reshape(R.labels, n, 1);
      R.counts = fread(fid, 3, 'int32=>int32');
      len = fread(fid, 1, 'int32=>double');
      R.message = fread(fid, [1 len], 'char=>char');
      R.status = status;
      S = compare(S, pending{j}, R);
    end
    fclose(fid);
  end
end
pending = {};
S.fid = fopen(S.in_file, 'wb');
end

function S = compare(S, e, R)
k = e.k;
if R.status ~= 0
  S = record(S, false, k, sprintf('the module solved it, the reference failed: "%s"', R.message), ...
             e.args, e.nout, 'labels');
  return;
end
if ~isempty(e.C) && ~isequal(e.C, R.counts)
  S = record(S, false, k, sprintf('counts %s, reference %s', mat2str(e.C'), mat2str(R.counts')), ...
             e.args, e.nout, R.labels);
  return;
end
if e.improve == 0
  if ~isequal(e.L, R.labels)
    d = find(e.L ~= R.labels);
    S = record(S, false, k, sprintf('%d labels differ from the reference, first at %d: %d, reference %d', ...
                                    numel(d), d(1), e.L(d(1)), R.labels(d(1))), e.args, e.nout, R.labels);
    return;
  end
  S.pass = S.pass + 1;
  return;
end
% With the improvement move.
known = R.labels >= 0;
if ~isequal(e.L(known), R.labels(known)) || any(e.L(~known) ~= 0 & e.L(~known) ~= 1)
  S = record(S, false, k, 'the improvement move lost a persistent label or left a label open', ...
             e.args, e.nout, R.labels);
  return;
end
if strcmp(e.callback_kind, 'keep') && any(~known) && ~isequal(e.seen, R.labels)
  S = record(S, false, k, 'the callback did not receive the labels after probing', ...
             e.args, e.nout, R.labels);
  return;
end
if ~isempty(e.P)
  seed = R.labels;
  if e.improve == 2
    p = proposal_of(e.callback_kind, R.labels);
    seed(~known) = p(~known);
  else
    seed(~known) = 0;
  end
  [E1, scale] = energy_of(e.P, double(e.L));
  E0 = energy_of(e.P, double(seed));
  S.energy_checked = S.energy_checked + 1;
  if E1 > E0 + 1e-9 * scale
    S = record(S, false, k, sprintf('the improvement move raised the energy from %.17g to %.17g', E0, E1), ...
               e.args, e.nout, R.labels);
    return;
  end
end
S.pass = S.pass + 1;
end

function [E, scale] = energy_of(P, x)
% Energy of the labelling x (a column of 0/1) under the unary and pairwise
% terms of P, in doubles (exact for the magnitudes used here).
E = 0;
scale = 0;
if P.unary
  U = double(P.U);
  E = E + sum(U(sub2ind(size(U), x' + 1, 1:P.N)));
  scale = scale + sum(abs(U(:)));
end
M = size(P.PI, 2);
if M > 0
  PE = double(P.PE);
  if size(P.PI, 1) == 3
    col = double(P.PI(3, :));
  else
    col = 1:M;
  end
  row = 1 + 2 * x(P.PI(1, :))' + x(P.PI(2, :))';
  E = E + sum(PE(sub2ind(size(PE), row, col)));
  scale = scale + sum(sum(abs(PE(:, col))));
end
end

% =====================================================================
% Invalid calls: each built to raise one known message
% =====================================================================

function kinds = invalid_kinds()
kinds = {
  'Unexpected number of input arguments.'
  'Types of the input arguments don''t agree.'
  'options cell array has unexpected size.'
  'options should be int32s'
  'Inputs are of an unsupported type'
  'Unexpected number of outputs.'
  'Inputs must be real.'
  'Unexpected dimensions for PI'
  'Without explicit indices, PI and PE should have the same number of columns'
  'Unexpected dimensions for PE'
  'PI should be uint32s'
  'Unexpected dimensions for U'
  'Column of PI references invalid column of PE'
  'Column of PI references invalid variable'
  'Invalid number of variables in U'
  'Invalid output count in options'
  'Problem too large'
  'Unexpected dimensions for TI'
  'Without explicit indices, TI and TE should have the same number of columns'
  'Unexpected dimensions for TE'
  'TI should be uint32s'
  'Column of TI references invalid column of TE'
  'Column of TI references invalid variable'
  'options requires function name in second cell.'
  'Callback fails or returns an array of unexpected type/size.'
  'Energies too large for the solver''s number type'
  'Energies must be finite'
};
end

function P = base_for_invalid()
% A valid energy of at most a few hundred variables, with all of its
% settings (output count, improvement, probing) as a valid call has them.
P = random_energy(400);
if P.N == 0 && rand() < 0.8
  P = random_energy(400);
end
end

function P = with_triples(P)
% Gives P one triple term at least (and three variables at least).
if P.N < 3
  P.N = 3 + randi(20);
  P.U = cast(P.N, 'double');
  P.unary = false;
end
if ~P.triples || size(P.TI, 2) == 0
  T = randi([1 10]);
  a = zeros(3, T);
  for t = 1:T
    a(:, t) = randperm(P.N, 3)';
  end
  P.TI = uint32(a);
  P.TE = energies(P, 8, T);
  P.triples = true;
end
end

function P = with_pairs(P, explicit)
% Gives P pairwise terms (two variables at least), with a 3-row PI when
% EXPLICIT.
if P.N < 2
  P.N = 2 + randi(20);
  P.U = cast(P.N, 'double');
  P.unary = false;
end
M = size(P.PI, 2);
if M == 0
  M = randi(20);
  i = randi(P.N, 1, M);
  j = mod(i - 1 + randi(P.N - 1, 1, M), P.N) + 1;
  P.PI = uint32([i; j]);
  P.PE = energies(P, 4, M);
end
if explicit && size(P.PI, 1) == 2
  P.PI = [P.PI; uint32(1:M)];
end
end

function P = frustrated_base(P)
% Prepends three variables that roof duality leaves open (a triangle of
% pairs that all prefer to differ, with no unary terms), so that the
% improvement move and its callback are reached; every variable is
% reported.
F_PI = uint32([1 2 1; 2 3 3]);
F_PE = cast(repmat([2; 0; 0; 2], 1, 3), P.class);
N = P.N + 3;
if P.unary
  P.U = [zeros(2, 3, P.class), P.U];
else
  P.U = N;
end
PI = P.PI;
PI(1:2, :) = PI(1:2, :) + 3;
if size(PI, 1) == 3
  PI(3, :) = PI(3, :) + 3;
  P.PI = [[F_PI; uint32(1:3)], PI];
else
  P.PI = [F_PI, PI];
end
P.PE = [F_PE, P.PE];
if P.triples
  P.TI(1:3, :) = P.TI(1:3, :) + 3;
end
P.N = N;
end

function S = invalid_call(S, k)
j = randi(numel(S.kinds));
msg = S.kinds{j};
P = base_for_invalid();
nout = randi(2);
args = [];
args_set = false;  % the case built its own input list (possibly empty)
switch j
  case 1  % input count
    counts = [0 1 2 7];
    n = counts(randi(4));
    full = [call_args(with_triples(P)), {int32([P.N 0 0])}, {int32(1)}];
    args = full(1:n);
    args_set = true;
  case 2  % classes of U or TE against PE
    others = setdiff({'int32', 'int64', 'double'}, {P.class});
    other = others{randi(2)};
    if rand() < 0.5
      if P.N == 0
        P = with_pairs(P, false);
      end
      if ~P.unary
        P.U = zeros(2, P.N, P.class);
        P.unary = true;
      end
      P.U = cast(P.U, other);
    else
      P = with_triples(P);  % at least one TE column: more than one element
      P.TE = cast(P.TE, other);
    end
  case 3  % cell size
    cells = {{}, {P.opts, @(L) L > 0, 1}, cell(2, 2)};
    P.opts_form = 'none';
    args = [call_args(P), cells(randi(3))];
    args_set = true;
  case 4  % class of the options
    o = double([P.N 0 0]);
    forms = {o, uint32(o), int64(o), single(o), {o}, cell(1, 1), logical(o)};
    P.opts_form = 'none';
    args = [call_args(P), forms(randi(numel(forms)))];
    args_set = true;
  case 5  % unsupported energy class
    bad = {'int8', 'uint8', 'int16', 'uint16', 'uint32', 'uint64', 'single', 'logical'};
    cls = bad{randi(numel(bad))};
    P.PE = to_class(P.PE, cls);
    if P.unary
      P.U = to_class(P.U, cls);
    end
    if P.triples
      P.TE = to_class(P.TE, cls);
    end
  case 6  % output count
    outs = [0 3];
    nout = outs(randi(2));
  case 7  % complex input
    where = randi(5);
    if where == 1
      P.PI = complex(double(P.PI));
    elseif where == 2
      P = with_triples(P);
      P.TI = complex(double(P.TI));
    else
      P = to_double(P);
      if where == 3
        P.PE = complex(P.PE);
      elseif where == 4
        P = with_triples(P);
        P.TE = complex(P.TE);
      elseif P.unary
        P.U = complex(P.U);
      else
        P.U = complex(double(P.N), 0);
      end
    end
  case 8  % PI rows
    rows = [1 4 5];
    r = rows(randi(3));
    P.PI = [P.PI; P.PI; P.PI];
    P.PI = P.PI(1:r, :);
  case 9  % PI and PE columns
    P.PI = P.PI(1:2, :);
    M = size(P.PI, 2);
    deltas = [1 2 -1];
    K = M + deltas(randi(2 + (M > 0)));
    P.PE = energies(P, 4, K);
  case 10  % PE rows
    if rand() < 0.5
      P.PE = P.PE(1:3, :);
    else
      P.PE = [P.PE; P.PE(1, :)];
    end
  case 11  % class of PI
    cls = {'double', 'int32', 'uint64', 'uint16'};
    P.PI = cast(P.PI, cls{randi(4)});
  case 12  % shape of U
    if P.N < 2
      P = with_pairs(P, false);
    end
    if rand() < 0.5
      P.U = zeros(1, P.N, P.class);
    else
      P.U = zeros(3, P.N, P.class);
    end
    P.unary = true;
  case 13  % PE column of a PI column
    P = with_pairs(P, true);
    M = size(P.PI, 2);
    refs = [0, size(P.PE, 2) + 1, 4294967295];
    P.PI(3, randi(M)) = refs(randi(3));
  case 14  % variable of a PI column
    P = with_pairs(P, false);
    M = size(P.PI, 2);
    c = randi(M);
    switch randi(4)
      case 1
        P.PI(randi(2), c) = 0;
      case 2
        P.PI(randi(2), c) = P.N + 1;
      case 3
        P.PI(2, c) = P.PI(1, c);
      otherwise
        P.PI(randi(2), c) = 4294967295;
    end
  case 15  % count in U
    counts = {-1, NaN, Inf, -Inf, 2^31, 1e10, int64(-5), -1 - rand()};
    P.U = counts{randi(numel(counts))};
    P.unary = false;
  case 16  % output count in the options
    P.opts = int32([-randi(2147483647), 0, 0]);
    P.opts_form = 'vector';
  case 17  % N + T too large
    P = with_triples(P);
    if rand() < 0.5
      P.U = 2147483647;
    else
      P.U = int32(2147483647);
    end
    P.unary = false;
  case 18  % TI rows
    P = with_triples(P);
    rows = [1 2 5];
    P.TI = [P.TI; P.TI];
    P.TI = P.TI(1:rows(randi(3)), :);
  case 19  % TI and TE columns
    P = with_triples(P);
    P.TI = P.TI(1:3, :);
    T = size(P.TI, 2);
    P.TE = energies(P, 8, T + (2 * randi(2) - 3));
  case 20  % TE rows
    P = with_triples(P);
    if rand() < 0.5
      P.TE = P.TE(1:7, :);
    else
      P.TE = [P.TE; P.TE(1, :)];
    end
  case 21  % class of TI
    P = with_triples(P);
    cls = {'double', 'int32', 'uint64'};
    P.TI = cast(P.TI, cls{randi(3)});
  case 22  % TE column of a TI column
    P = with_triples(P);
    if size(P.TI, 1) == 3
      P.TI = [P.TI; uint32(1:size(P.TI, 2))];
    end
    refs = [0, size(P.TE, 2) + 1, 4294967295];
    P.TI(4, randi(size(P.TI, 2))) = refs(randi(3));
  case 23  % variable of a TI column
    P = with_triples(P);
    c = randi(size(P.TI, 2));
    switch randi(4)
      case 1
        P.TI(randi(3), c) = 0;
      case 2
        P.TI(randi(3), c) = P.N + 1;
      case 3
        r = randperm(3, 2);
        P.TI(r(1), c) = P.TI(r(2), c);
      otherwise
        P.TI(randi(3), c) = 4294967295;
    end
  case 24  % improvement mode 2 without a function
    P = frustrated_base(P);
    P.opts = int32([P.N, 2, randi([-1 2])]);
    if rand() < 0.5
      P.opts_form = 'vector';
    else
      P.opts_form = 'cell1';
    end
  case 25  % a failing callback
    P = frustrated_base(P);
    P.opts = int32([P.N, 2, randi([-1 2])]);
    n = P.N;
    bad = {@(L) error('soak: failing on purpose'), 'qpbo_test_cb_error', @(L) double(L > 0), ...
           @(L) L, @(L) true(n + 1, 1), @(L) false(0, 1), 'qpbo_test_cb_nothing', ...
           'qpbo_soak_no_such_function', 42, @(L) {true}};
    P.opts_form = 'none';
    if rand() < 0.1
      c = cell(1, 2);
      c{1} = P.opts;  % the function is left unset
    else
      c = {P.opts, bad{randi(numel(bad))}};
    end
    args = [call_args(P), {c}];
    args_set = true;
  case 26  % energies too large
    P = too_large(P);
  case 27  % energies not finite
    P = to_double(P);
    values = [NaN, Inf, -Inf];
    P = put_entry(P, values(randi(3)), true);
end
if ~args_set
  args = call_args(P);
end
S.kind_count(j) = S.kind_count(j) + 1;
S.invalid = S.invalid + 1;
[~, ~, err, seconds] = call_module(nout, args);
S.t_module = S.t_module + seconds;
if isempty(err)
  S = record(S, false, k, sprintf('no error; expected "%s"', msg), args, nout, msg);
else
  got = strip_prefix(err.message);
  % The index and callback messages go on with what went wrong.
  extended = any(strcmp(msg, {'Column of PI references invalid variable', ...
                              'Column of TI references invalid variable', ...
                              'Callback fails or returns an array of unexpected type/size.'}));
  ok = strcmp(got, msg) || (extended && strncmp(got, msg, numel(msg)) && numel(got) > numel(msg) + 1 && ...
                            any(got(numel(msg) + 1) == ': '));
  S = record(S, ok, k, sprintf('got "%s", expected "%s"', got, msg), args, nout, msg);
end
end

function x = to_class(x, cls)
if strcmp(cls, 'logical')
  x = x ~= 0;
else
  x = cast(x, cls);
end
end

function P = to_double(P)
P.class = 'double';
P.PE = double(P.PE);
if P.unary
  P.U = double(P.U);
end
if P.triples
  P.TE = double(P.TE);
end
end

function c = te_used_column(P)
% A TE column that some TI column uses.
t = randi(size(P.TI, 2));
if size(P.TI, 1) == 4
  c = double(P.TI(4, t));
else
  c = t;
end
end

function P = too_large(P)
% One entry, in a term the call uses, beyond what the instance holds.
if strcmp(P.class, 'int32') && numel(P.opts) >= 4 && P.opts(4) ~= 0 && ~strcmp(P.opts_form, 'none')
  P.opts(4) = 0;  % int32 solved in 64 bits holds every int32 energy here
end
switch P.class
  case 'int32'
    values = {int32(2^30), intmax('int32'), intmin('int32'), int32(-2^29 * 3)};
  case 'int64'
    values = {int64(2)^62, intmax('int64'), intmin('int64'), -int64(2)^61 * 3};
  otherwise
    values = {1e308, -1e308, realmax, 2^1021};
end
P = put_entry(P, values{randi(numel(values))}, false);
end

function P = put_entry(P, v, pe_anywhere)
% Writes v into one entry of U, of a TE column a triple term uses, or of PE:
% any element when pe_anywhere, else one of a column a pairwise term uses.
where = randi(3);
if where == 1 && P.unary
  P.U(randi(numel(P.U))) = v;
elseif where == 2
  P = with_triples(P);
  P.TE(randi(8), te_used_column(P)) = v;
else
  P = with_pairs(P, false);
  if pe_anywhere
    P.PE(randi(numel(P.PE))) = v;
  else
    c = randi(size(P.PI, 2));
    if size(P.PI, 1) == 3
      c = double(P.PI(3, c));
    end
    P.PE(randi(4), c) = v;
  end
end
end

function kb = rss_kb()
text = fileread('/proc/self/status');
tok = regexp(text, 'VmRSS:\s*(\d+)', 'tokens', 'once');
kb = str2double(tok{1});
end
