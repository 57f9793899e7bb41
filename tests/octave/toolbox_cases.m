function cases = toolbox_cases()
%TOOLBOX_CASES  Cases of run_tests for the functions around the module:
%   qpbo_minimize, qpbo_grid, qpbo_energy, qpbo_fuse, qpbo_fusion_minimize.
%   Each is checked against an independent computation (loops, brute
%   force) and with the refusals a new user meets.
cases = {
  'toolbox: refusals say what to fix',               @test_refusals
  'toolbox: what users pass is accepted',            @test_accepted_forms
  'toolbox: minimize reports energy and bound',      @test_minimize_report
  'toolbox: a seed makes calls reproducible',        @test_seed
  'toolbox: a time limit keeps only proven labels',  @test_time_limit
  'toolbox: Ctrl-C ends a long probing call',        @test_interrupt
  'toolbox: grid pairs against loops',               @test_grid
  'toolbox: energies against loops',                 @test_energy
  'toolbox: fusion never above either proposal',     @test_fuse
  'toolbox: expansion against brute force',          @test_expansion
  'toolbox: export to the text format',              @test_export
  'toolbox: help of every function',                 @test_help_texts
};
end

% =====================================================================
function check(cond, varargin)
if ~cond
  error(varargin{:});
end
end

function msg = error_of(f)
msg = '';
try
  f();
catch err
  msg = err.message;
end
end

function P = random_energy(n, m, t, range)
% Integer energy over n variables: m pairwise terms (mostly not
% submodular) and t triple terms, as double arrays.
P.n = n;
P.U = randi([-range, range], 2, n);
P.PI = zeros(2, m);
for c = 1:m
  P.PI(:, c) = randperm(n, 2)';
end
P.PE = randi([-range, range], 4, m);
P.TI = zeros(3, t);
for c = 1:t
  P.TI(:, c) = randperm(n, 3)';
end
P.TE = randi([-range, range], 8, t);
end

function E = loop_energy(P, x)
% The energy of one labelling x (0/1), term by term.
E = 0;
for v = 1:P.n
  E = E + P.U(1 + x(v), v);
end
for c = 1:size(P.PI, 2)
  E = E + P.PE(1 + 2 * x(P.PI(1, c)) + x(P.PI(2, c)), c);
end
for c = 1:size(P.TI, 2)
  E = E + P.TE(1 + 4 * x(P.TI(1, c)) + 2 * x(P.TI(2, c)) + x(P.TI(3, c)), c);
end
end

function [low, X, E] = brute_force(P)
% Every labelling (columns of X), its energy, and the minimum.
X = dec2bin(0:2^P.n - 1, P.n)' - '0';
E = zeros(1, size(X, 2));
for k = 1:size(X, 2)
  E(k) = loop_energy(P, X(:, k));
end
low = min(E);
end

function ok = agrees_with_a_minimum(P, L)
[low, X, E] = brute_force(P);
fixed = L >= 0;
ok = any(E == low & all(X(fixed, :) == L(fixed), 1));
end

% =====================================================================
function test_refusals()
% Each friction case of a new user: the call and the message it gets.
U = zeros(2, 120);
PI = [1 2 0; 2 3 4];
PE = zeros(4, 3);
m = 'qpbo_minimize: ';
t = {
  @() qpbo_minimize(120, PI, PE),            [m 'PI(1,3) is 0; variable indices are 1-based, from 1 to 120']
  @() qpbo_minimize(U, [1 2; 2 121], zeros(4, 2)), [m 'PI(2,2) is 121; variable indices are 1-based, from 1 to 120']
  @() qpbo_minimize(U, [1 5; 2 5], zeros(4, 2)), [m 'PI(1,2) and PI(2,2) are both 5; a pairwise term needs two different variables']
  @() qpbo_minimize(U, [1 2.5; 2 3], zeros(4, 2)), [m 'PI(1,2) is 2.5; indices must be whole numbers']
  @() qpbo_minimize(zeros(120, 2), [], []),  [m 'U is 120-by-2; it must be the variable count or a 2-by-N array (row 1: energy of label 0, row 2: of label 1)']
  @() qpbo_minimize(-1, [], []),             [m 'U is -1; a variable count must be a whole number from 0 to 2147483647']
  @() qpbo_minimize(3, [1; 2; 3; 4], zeros(4, 1)), [m 'PI is 4-by-1; it must have 2 rows (3 with a row naming PE columns)']
  @() qpbo_minimize(3, [1; 2], zeros(3, 1)), [m 'PE is 3-by-1; it must have 4 rows, one column per term']
  @() qpbo_minimize(3, [1 2; 2 3], zeros(4, 1)), [m 'PI has 2 columns but PE has 1; give PE one column per term, or a row 3 of PI naming its columns']
  @() qpbo_minimize(3, [1; 2; 2], zeros(4, 1)), [m 'PI(3,1) is 2; it names a column of PE, from 1 to 1']
  @() qpbo_minimize(3, [1; 2], [0; NaN; 0; 0]), [m 'PE(2,1) is NaN; energies must be finite']
  @() qpbo_minimize(3, [1; 2], {1}),         [m 'PE is 1-by-1; it must have 4 rows, one column per term']
  @() qpbo_minimize(3, [], [], [1; 2; 4], zeros(8, 1)), [m 'TI(3,1) is 4; variable indices are 1-based, from 1 to 3']
  @() qpbo_minimize(3, [], [], [1; 2; 1], zeros(8, 1)), [m 'TI(1,1) and TI(3,1) are both 1; a triple term needs three different variables']
  @() qpbo_minimize(3, [], [], [1; 2]),      [m 'TI is given without TE']
  @() qpbo_minimize(3, [], [], 'Probe'),     [m 'options come as NAME, VALUE pairs; ''Probe'' has no value']
  @() qpbo_minimize(3, [], [], 'Probes', 1), [m 'unknown option ''Probes''; the options are Probe, Improve, Seed, TimeLimit and Verbose']
  @() qpbo_minimize(3, [], [], 'Probe', -1), [m 'Probe is -1; it must be a whole number of passes, 0 or more']
  @() qpbo_minimize(3, [], [], 'Seed', 1.5), [m 'Seed is 1.5; it must be a whole number from 0 to 4294967295']
  @() qpbo_minimize(3, [], [], 'TimeLimit', -2), [m 'TimeLimit is -2; it must be a number of seconds, 0 or more']
  @() qpbo_minimize(3, [], [], 'Verbose', 'yes'), [m 'Verbose is ''yes''; it must be true or false']
  @() qpbo_minimize(3, [], [], 'Improve', 'ones'), [m 'Improve is ''ones''; it must be ''none'', ''zeros'', a labelling of 3 values 0/1, or a function handle']
  @() qpbo_minimize(3, [], [], 'Improve', [1 0]), [m 'Improve is a 1-by-2 double; a starting labelling must be 3 values 0 or 1']
  @() qpbo_minimize(3, [1 2 1; 2 3 3], repmat([2; 0; 0; 2], 1, 3), 'Improve', @(L) [1 0]), ...
      ['qpbo: Callback fails or returns an array of unexpected type/size. ' m 'the function given as ' ...
       'Improve returned a 1-by-2 double; a starting labelling must be 3 values 0 or 1']
  @() qpbo_grid([3 -1]),                     'qpbo_grid: SZ must be [H W] or [H W D], whole numbers 0 or more'
  @() qpbo_grid([3 3], 6),                   'qpbo_grid: NBH is 6; for a 2-D grid it must be 4 or 8 or a list of offsets'
  @() qpbo_grid([3 3], [1 0 0]),             'qpbo_grid: NBH must be a neighbourhood size or a K-by-2 list of nonzero whole-number offsets'
  @() qpbo_grid_pe([3 3], 4, [1 2 3]),       'qpbo_grid: W has 3 values; it must be a scalar, one value per offset (2) or one per pair (12)'
  @() qpbo_energy(3, [1; 2], zeros(4, 1), [0; 1]), 'qpbo_energy: X must be an N-by-K array of labels with N = 3; it is double of [2 1]'
  @() qpbo_energy(3, [1; 2], zeros(4, 1), [0; 2; 1]), 'qpbo_energy: X(2,1) is 2; labels must be 0 or 1'
  @() qpbo_energy(3, [1; 4], zeros(4, 1), [0; 1; 1]), 'qpbo_energy: PI holds indices outside 1 to 3'
  @() qpbo_fuse(zeros(3, 2), [1; 2], eye(2), [1 1 1], [1 3 1]), 'qpbo_fuse: L1(2) is 3; labels are whole numbers from 1 to 2'
  @() qpbo_fuse(zeros(3, 2), [1; 2], eye(3), [1 1 1], [1 2 1]), 'qpbo_fuse: V must be a 2-by-2 matrix of finite costs or a function handle'
  @() qpbo_fuse(zeros(3, 2), [1; 1], eye(2), [1 1 1], [1 2 1]), 'qpbo_fuse: PI(1,1) and PI(2,1) are both 1; a pair needs two different variables'
  @() qpbo_fuse(zeros(3, 2), [1; 2], eye(2), [1 1 1], [1 2 1], 'Weight', 2), 'qpbo_fuse: unknown option ''Weight''; the options are weights, probe, improve, seed, binary'
  @() qpbo_fusion_minimize(zeros(3, 2), [1; 2], eye(2), 'Init', [1 2]), 'qpbo_fusion_minimize: Init must hold 3 labels from 1 to 2'
  @() qpbo_fusion_minimize(zeros(3, 2), [1; 2], eye(2), 'Proposals', [1; 2]), 'qpbo_fusion_minimize: proposals must be an N-by-P array of labels from 1 to 2 (N = 3)'
  @() qpbo_fusion_minimize([1 NaN; 0 0], [1; 2], eye(2)), 'qpbo_fusion_minimize: D must be an N-by-K array of finite data costs'
};
for k = 1:size(t, 1)
  got = error_of(t{k, 1});
  check(strcmp(got, t{k, 2}), 'case %d: got "%s", expected "%s"', k, got, t{k, 2});
end
end

function qpbo_grid_pe(varargin)
[~, ~] = qpbo_grid(varargin{:});
end

function test_accepted_forms()
% A statement call (no output), [] for no terms, integer-valued double
% indices, mixed energy classes: all work and give qpbo's labels.
text = evalc('qpbo_minimize(3, [], [])');
check(~isempty(strfind(text, 'ans =')), 'statement call printed "%s"', text);
L = qpbo_minimize(0, [], []);
check(isempty(L) && isequal(size(L), [0 1]), 'no variables: %s', mat2str(size(L)));
U = int32([4 0 4; 0 9 0]);
Lq = double(qpbo(U, uint32([1 2; 2 3]), int32([0 0; 3 3; 3 3; 0 0])));
forms = {
  {U, [1 2; 2 3], [0 0; 3 3; 3 3; 0 0]}              % double PI and PE, int32 U
  {double(U), int8([1 2; 2 3]), int64([0 0; 3 3; 3 3; 0 0])}
  {single(U), uint32([1 2; 2 3; 1 1]), [0; 3; 3; 0]}   % a third row naming PE columns
  {U, [1 2; 2 3], [0 0; 3 3; 3 3; 0 0], [], []}
};
for k = 1:numel(forms)
  [L, info] = qpbo_minimize(forms{k}{:});
  check(isequal(L, Lq), 'form %d: labels %s', k, mat2str(L));
  check(info.energy == 6 && info.lower_bound == 6, 'form %d: energy %g, bound %g', k, info.energy, info.lower_bound);
end
% Non-integer energies are solved in double, with the module's warning.
lastwarn('');
evalc('L = qpbo_minimize([0.5 0; 0 1.5], [1; 2], [0; 1; 1; 0]);');
[~, id] = lastwarn();
check(strcmp(id, 'qpbo:nonIntegerEnergies') && isequal(L, [0; 0]), 'double energies: %s, %s', id, mat2str(L));
end

function test_minimize_report()
% Against brute force: labels agree with a minimum, the energy is that of
% L, the bound is below the minimum (equal when nothing is open), counts
% and times add up.
for trial = 1:60
  P = random_energy(randi([3, 10]), randi([2, 20]), randi([0, 2]), 6);
  improve = {'none', 'zeros'};
  improve = improve{1 + mod(trial, 2)};
  [L, info] = qpbo_minimize(P.U, P.PI, P.PE, P.TI, P.TE, 'Probe', mod(trial, 3), 'Improve', improve);
  [low, ~, ~] = brute_force(P);
  if strcmp(improve, 'none')
    check(agrees_with_a_minimum(P, L), 'trial %d: labels agree with no minimum', trial);
  end
  if all(L >= 0)
    check(info.energy == loop_energy(P, L), 'trial %d: energy %g, loop %g', trial, info.energy, loop_energy(P, L));
    check(info.energy == qpbo_energy(P.U, P.PI, P.PE, P.TI, P.TE, L), 'trial %d: qpbo_energy differs', trial);
  else
    check(isnan(info.energy), 'trial %d: energy of a partial labelling', trial);
  end
  check(info.lower_bound <= low, 'trial %d: bound %g above the minimum %g', trial, info.lower_bound, low);
  if info.open(1) == 0
    check(info.lower_bound == low && info.energy == low, 'trial %d: all labelled, bound %g', trial, info.lower_bound);
  end
  check(info.open(1) == info.counts(1) && info.open(2) == info.counts(3), 'trial %d: open counts', trial);
  s = info.seconds;
  check(abs(s.solve + s.probe + s.move - s.total) < 1e-9, 'trial %d: times do not add up', trial);
end
end

function P = frustrated_grid(side)
% A grid whose pairs mostly prefer to differ, with odd cycles: much is
% left open, and the move has work.
n = side^2;
PI = qpbo_grid([side side], 8);
m = size(PI, 2);
P.U = randi([0, 2], 2, n);
w = randi([1, 9], 1, m);
P.PI = PI;
P.PE = [w; zeros(2, m); w];
end

function test_seed()
P = frustrated_grid(30);
runs = cell(1, 5);
for k = 1:5
  runs{k} = qpbo_minimize(P.U, P.PI, P.PE, 'Improve', 'zeros', 'Seed', 11);
end
check(all(cellfun(@(L) isequal(L, runs{1}), runs)), 'equal seeds, different labellings');
other = qpbo_minimize(P.U, P.PI, P.PE, 'Improve', 'zeros', 'Seed', 12);
check(~isequal(other, runs{1}), 'the seed makes no difference');
end

function test_time_limit()
cut = 0;
for trial = 1:60
  P = random_energy(randi([6, 9]), 20, 1, 6);
  [L, info] = qpbo_minimize(P.U, P.PI, P.PE, P.TI, P.TE, 'Probe', 3, 'TimeLimit', 0);
  check(agrees_with_a_minimum(P, L), 'trial %d: a label not proven', trial);
  if info.open(1) > 0
    cut = cut + 1;
    check(info.cut_short, 'trial %d: not reported as cut short', trial);
  end
  [L, info] = qpbo_minimize(P.U, P.PI, P.PE, P.TI, P.TE, 'Probe', 3, 'Improve', 'zeros', 'TimeLimit', 0);
  check(all(L >= 0) && info.energy == loop_energy(P, L), 'trial %d: the move left L incomplete', trial);
end
check(cut >= 5, 'only %d energies had anything to probe', cut);
end

function [U, PI, PE] = deblur_energy(X, noise)
% The squared difference between a 5x5 box blur of the labelling and the
% blurred picture with noise, in whole numbers: every two pixels under one
% window share a term that is not submodular.
[h, w] = size(X);
k = ones(5) / 25;
Y = conv2(double(X), k, 'same') + noise * randn(h, w);
scale = 625;                       % 25^2: the products of weights are whole
[I, J] = ndgrid(1:h, 1:w);
off = [kron((-2:2)', ones(5, 1)), repmat((-2:2)', 5, 1)];
unary = zeros(h * w, 1);
rows = cell(25);
cols = cell(25);
for a = 1:25
  ia = I + off(a, 1);
  ja = J + off(a, 2);
  oka = ia >= 1 & ia <= h & ja >= 1 & ja <= w;
  pa = ia(oka) + (ja(oka) - 1) * h;
  unary = unary + accumarray(pa, 1 - 50 * Y(oka), [h * w, 1]);
  for b = a + 1:25
    ib = I + off(b, 1);
    jb = J + off(b, 2);
    ok = oka & ib >= 1 & ib <= h & jb >= 1 & jb <= w;
    rows{a, b} = ia(ok) + (ja(ok) - 1) * h;
    cols{a, b} = ib(ok) + (jb(ok) - 1) * h;
  end
end
rows = vertcat(rows{:});
cols = vertcat(cols{:});
W = sparse(min(rows, cols), max(rows, cols), 2, h * w, h * w);
[r, c, v] = find(W);
U = [zeros(1, h * w); round(unary' * scale / 625)];
PI = [r'; c'];
m = numel(v);
PE = [zeros(3, m); v'];
end

function test_interrupt()
% A SIGINT to this process while the module probes: the call ends with its
% message, and the next calls work.
if ~isunix()
  return;
end
rand('seed', 5);  %#ok<RAND>
randn('seed', 5); %#ok<RAND>
X = zeros(150);
X(30:110, 20:80) = 1;
X(15:60, 95:140) = 1;
[U, PI, PE] = deblur_energy(X, 0.3);
system(sprintf('(sleep 0.5; kill -INT %d) &', getpid()));
t0 = tic;
msg = error_of(@() qpbo_minimize(U, PI, PE, 'Probe', 20, 'Seed', 1));
took = toc(t0);
check(~isempty(strfind(msg, 'Interrupted (Ctrl-C) during probing or the improvement move')), ...
      'after %.1f s: "%s"', took, msg);
pause(0.1);
L = qpbo_minimize(3, [1; 2], [0; 1; 1; 0]);
check(isequal(L, [0; 0; 0]), 'the call after the interrupt');
end

function test_grid()
% Pairs against loops over the grid, for the named neighbourhoods and a
% list of offsets; weights in each form.
shapes = {[4 5], [1 6], [3 4 2]};
for s = 1:numel(shapes)
  sz = shapes{s};
  if numel(sz) == 2
    nbhs = {4, 8, [2 1; -1 2]};
  else
    nbhs = {6, 18, 26, [0 0 1; 1 -1 1]};
  end
  for k = 1:numel(nbhs)
    nbh = nbhs{k};
    [PI, PE, off] = qpbo_grid(sz, nbh, 3);
    offsets = named_offsets(nbh, numel(sz));
    expected = loop_pairs(sz, offsets);
    got = sortrows(double(PI'));
    check(isequal(got, sortrows(expected(:, 1:2))), 'size %s, nbh %s: pairs differ', mat2str(sz), mat2str(nbh));
    % The pairs of one offset all have the same index difference.
    for o = 1:max(off)
      check(numel(unique(diff(double(PI(:, off == o)), 1, 1))) <= 1, 'offset %d mixes pairs', o);
    end
    check(isa(PI, 'uint32') && isequal(PE, repmat([0; 3; 3; 0], 1, size(PI, 2))), 'PE of a scalar weight');
  end
end
[PI, PE, off] = qpbo_grid([3 3], 4, int32([5 7]));
weights = int32([5 7]);
check(isa(PE, 'int32') && isequal(PE(2, :), weights(off)), 'per-offset weights');
[PI, PE] = qpbo_grid([3 3], 4, @(p, q, o) double(p + q));
check(isequal(PE(2, :), double(PI(1, :) + PI(2, :))), 'weights from a function');
[PI, PE] = qpbo_grid([2 2], 4, 1:4);
check(isequal(PE(3, :), 1:4), 'per-pair weights');
PI = qpbo_grid([0 5]);
check(isequal(size(PI), [2 0]), 'empty grid');
end

function offsets = named_offsets(nbh, dims)
if ~isscalar(nbh)
  offsets = nbh;
  return;
end
[a, b, c] = ndgrid(-1:1, -1:1, -1:1);
all3 = [a(:) b(:) c(:)];
if dims == 2
  all3 = unique(all3(:, 1:2), 'rows');
end
offsets = [];
for r = 1:size(all3, 1)
  d = all3(r, :);
  nz = d(d ~= 0);
  if isempty(nz) || nz(1) < 0
    continue;
  end
  if sum(abs(d)) == 1 || (nbh == 8) || (nbh == 26) || (nbh == 18 && sum(abs(d)) == 2)
    offsets = [offsets; d]; %#ok<AGROW>
  end
end
end

function pairs = loop_pairs(sz, offsets)
% [p q offset-row] for every point and offset, by loops.
pairs = zeros(0, 3);
if numel(sz) == 2
  sz = [sz 1];
  offsets = [offsets, zeros(size(offsets, 1), 1)];
end
for k = 1:size(offsets, 1)
  for z = 1:sz(3)
    for y = 1:sz(2)
      for x = 1:sz(1)
        t = [x y z] + offsets(k, :);
        if all(t >= 1) && all(t <= sz)
          p = x + (y - 1) * sz(1) + (z - 1) * sz(1) * sz(2);
          q = t(1) + (t(2) - 1) * sz(1) + (t(3) - 1) * sz(1) * sz(2);
          pairs(end + 1, :) = [p q k]; %#ok<AGROW>
        end
      end
    end
  end
end
end

function test_energy()
% Many labellings at once, against the loop, with explicit PE and TE
% columns and a count for U.
for trial = 1:30
  P = random_energy(randi([3, 9]), randi([0, 12]), randi([0, 4]), 9);
  X = double(rand(P.n, 7) < 0.5);
  E = qpbo_energy(P.U, P.PI, P.PE, P.TI, P.TE, X);
  for k = 1:7
    check(E(k) == loop_energy(P, X(:, k)), 'trial %d, labelling %d', trial, k);
  end
  % Shared columns named in row 3 / row 4.
  PI3 = [P.PI; 1:size(P.PI, 2)];
  TI4 = [P.TI; 1:size(P.TI, 2)];
  check(isequal(qpbo_energy(P.U, PI3, P.PE, TI4, P.TE, X), E), 'trial %d: explicit columns', trial);
end
P = random_energy(4, 3, 0, 5);
P.U = zeros(2, 4);
check(isequal(qpbo_energy(4, P.PI, P.PE, logical([1; 0; 1; 1])), loop_energy(P, [1; 0; 1; 1])), 'count U');
end

function [D, PI, V, w] = tiny_multilabel(n, K, metric)
D = randi([0, 9], n, K);
PI = zeros(2, 0);
for i = 1:n
  for j = i + 1:n
    if rand() < 0.6
      PI(:, end + 1) = [i; j]; %#ok<AGROW>
    end
  end
end
[a, b] = ndgrid(1:K, 1:K);
if metric
  V = min(abs(a - b), 2) * 2;     % truncated linear: a metric
else
  V = min((a - b).^2, 4);         % truncated quadratic: not a metric
end
w = randi([1, 3], 1, size(PI, 2));
end

function E = ml_energy(D, PI, V, w, L)
% The multi-label energy of one labelling, by a loop.
E = 0;
for v = 1:size(D, 1)
  E = E + D(v, L(v));
end
for m = 1:size(PI, 2)
  E = E + w(m) * V(L(PI(1, m)), L(PI(2, m)));
end
end

function test_fuse()
for trial = 1:60
  n = randi([2, 7]);
  K = randi([2, 5]);
  [D, PI, V, w] = tiny_multilabel(n, K, mod(trial, 2) == 0);
  L0 = randi(K, n, 1);
  L1 = randi(K, n, 1);
  [L, took, E, info] = qpbo_fuse(D, PI, V, L0, L1, 'Weights', w, 'Binary', true);
  E0 = ml_energy(D, PI, V, w, L0);
  E1 = ml_energy(D, PI, V, w, L1);
  check(E == ml_energy(D, PI, V, w, L), 'trial %d: E is not the energy of L', trial);
  check(E <= min(E0, E1), 'trial %d: fused %g above the proposals %g, %g', trial, E, E0, E1);
  check(isequal(L(took), L1(took)) && isequal(L(~took), L0(~took)), 'trial %d: TOOK does not match L', trial);
  check(info.energy0 == E0 && info.energy1 == E1, 'trial %d: proposal energies', trial);
  % Every choice of the fusion by brute force; when roof duality labels
  % the whole binary energy, the fusion is its best choice.
  best = Inf;
  for code = 0:2^n - 1
    pick = logical(bitget(code, 1:n))';
    Lc = L0;
    Lc(pick) = L1(pick);
    best = min(best, ml_energy(D, PI, V, w, Lc));
  end
  if info.binary.open(1) == 0
    check(E == best, 'trial %d: labelled whole, but %g above the best fusion %g', trial, E, best);
  end
  check(E >= best, 'trial %d: below every fusion', trial);
end
end

function test_expansion()
for trial = 1:30
  n = randi([3, 6]);
  K = randi([2, 4]);
  metric = mod(trial, 2) == 0;
  [D, PI, V, w] = tiny_multilabel(n, K, metric);
  [L, E, info] = qpbo_fusion_minimize(D, PI, V, 'Weights', w);
  check(E == ml_energy(D, PI, V, w, L), 'trial %d: E is not the energy of L', trial);
  check(all(diff(info.energy) <= 0) && info.energy(end) == E, 'trial %d: the energy rose: %s', ...
        trial, mat2str(info.energy));
  % The minimum over all K^n labellings.
  low = Inf;
  for code = 0:K^n - 1
    Lc = mod(floor(code ./ K.^(0:n - 1)), K)' + 1;
    low = min(low, ml_energy(D, PI, V, w, Lc));
  end
  check(E >= low, 'trial %d: below the minimum', trial);
  if K == 2 && metric
    % Two labels and a metric: one expansion is the whole, submodular
    % problem, so the result is the minimum.
    check(E == low, 'trial %d: two labels, %g above the minimum %g', trial, E, low);
  end
  if metric
    % A metric makes every expansion submodular: at the end no expansion
    % move (all 2^n of each label) lowers the energy.
    for a = 1:K
      for code = 0:2^n - 1
        pick = logical(bitget(code, 1:n))';
        Lc = L;
        Lc(pick) = a;
        check(ml_energy(D, PI, V, w, Lc) >= E, 'trial %d: an expansion of %d lowers the energy', trial, a);
      end
    end
  end
end
% Given proposals, fused in every sweep.
[D, PI, V, w] = tiny_multilabel(5, 3, false);
props = [ones(5, 1), 2 * ones(5, 1), randi(3, 5, 1)];
[~, E, info] = qpbo_fusion_minimize(D, PI, V, 'Weights', w, 'Proposals', props, 'Init', ones(5, 1));
check(E <= ml_energy(D, PI, V, w, ones(5, 1)) && all(diff(info.energy) <= 0), 'given proposals');
end

function P = read_text_format(file)
% The energy of a text file, read back line by line (1-based indices).
lines = strsplit(fileread(file), "\n");
P = struct('n', 0, 'U', zeros(2, 0), 'PI', zeros(2, 0), 'PE', zeros(4, 0), 'TI', zeros(3, 0), ...
           'TE', zeros(8, 0), 'type', '');
for k = 1:numel(lines)
  line = strtrim(lines{k});
  if isempty(line)
    continue;
  end
  tok = regexp(line, '^(\w+)=(\w+)$', 'tokens', 'once');
  if ~isempty(tok)
    switch tok{1}
      case 'nodes'
        P.n = str2double(tok{2});
        P.U = zeros(2, P.n);
      case 'type'
        P.type = tok{2};
    end
    continue;
  end
  v = sscanf(line(2:end), '%f')';
  switch line(1)
    case 'n'
      P.U(:, v(1) + 1) = P.U(:, v(1) + 1) + v(2:3)';
    case 'e'
      P.PI(:, end + 1) = v(1:2)' + 1;
      P.PE(:, end + 1) = v(3:6)';
    case 't'
      P.TI(:, end + 1) = v(1:3)' + 1;
      P.TE(:, end + 1) = v(4:11)';
  end
end
end

function exe = find_solver()
% qpbo-solve of a build of this tree, if there is one.
root = fileparts(fileparts(fileparts(mfilename('fullpath'))));
exe = '';
for d = {'release', 'rel', 'debug'}
  f = fullfile(root, 'build', d{1}, 'tools', 'qpbo-solve');
  if exist(f, 'file')
    exe = f;
    return;
  end
end
end

function test_export()
% Written, read back by an independent reader: the energies of random
% labellings agree; with explicit columns, and in each class. Where
% qpbo-solve is built, it reads the file and gives the module's labels.
file = [tempname() '.txt'];
cleanup = onCleanup(@() delete(file));
solver = find_solver();
classes = {'int32', 'int64', 'double'};
for trial = 1:12
  P = random_energy(randi([3, 9]), randi([0, 12]), randi([0, 3]), 9);
  cls = classes{1 + mod(trial, 3)};
  U = cast(P.U, cls);
  PE = cast(P.PE, cls);
  TE = cast(P.TE, cls);
  if strcmp(cls, 'double')
    U = U + 0.25;                     % not whole: written as doubles
  end
  if mod(trial, 2) == 0
    PI = [P.PI; 1:size(P.PI, 2)];     % columns named in row 3
  else
    PI = P.PI;
  end
  qpbo_export(file, U, PI, PE, P.TI, TE);
  Q = read_text_format(file);
  check(Q.n == P.n && strcmp(Q.type, cls), 'trial %d: header n=%d type=%s', trial, Q.n, Q.type);
  X = double(rand(P.n, 5) < 0.5);
  E = qpbo_energy(double(U), P.PI, double(PE), P.TI, double(TE), X);
  check(isequal(qpbo_energy(Q.U, Q.PI, Q.PE, Q.TI, Q.TE, X), E), 'trial %d: energies differ', trial);
  if ~isempty(solver) && ~strcmp(cls, 'double')
    [status, out] = system(sprintf('"%s" "%s" 2>/dev/null', solver, file));
    L = qpbo_minimize(U, PI, PE, P.TI, TE);
    check(status == 0 && isequal(sscanf(out, '%d'), L), 'trial %d: qpbo-solve gives other labels', trial);
  end
end
% int64 energies beyond 2^53 keep every digit.
qpbo_export(file, 1, [], [], [], []);
check(strcmp(fileread(file), sprintf('nodes=1\nedges=0\nlabels=2\ntype=int32\n')), 'no terms: "%s"', fileread(file));
big = int64(2)^60 + 1;
qpbo_export(file, [int64(0); big], [], []);
check(~isempty(strfind(fileread(file), 'n 0  0 1152921504606846977')), 'int64 digits: "%s"', fileread(file));
check(strcmp(error_of(@() qpbo_export(file, 3, [1; 4], zeros(4, 1))), ...
      'qpbo_export: PI(2,1) is 4; variable indices are 1-based, from 1 to 3'), 'export checks its indices');
end

function test_help_texts()
names = {'qpbo_minimize', 'qpbo_grid', 'qpbo_energy', 'qpbo_fuse', 'qpbo_fusion_minimize', 'qpbo_export'};
for k = 1:numel(names)
  text = evalc(sprintf('help %s', names{k}));
  check(~isempty(strfind(text, upper(names{k}))) && ~isempty(strfind(text, 'Example')), ...
        'help %s: "%s"', names{k}, text(1:min(end, 80)));
end
end
