function [L, E, info] = qpbo_fusion_minimize(D, PI, V, varargin)
%QPBO_FUSION_MINIMIZE  Minimise a multi-label energy by fusion moves.
%   L = QPBO_FUSION_MINIMIZE(D, PI, V)
%   [L, E, INFO] = QPBO_FUSION_MINIMIZE(D, PI, V, NAME, VALUE, ...)
%
%   Minimises E(L) = sum_v D(v, L(v)) + sum_m W(m) * V(L(i), L(j)) (see
%   QPBO_FUSE for D, PI, V and W) by a sequence of fusion moves, each
%   solved by roof duality with QPBO_FUSE: by default alpha-expansion, which
%   in every sweep fuses the current labelling with the constant labelling
%   of each label 1..K in turn. Sweeps repeat until one lowers the energy
%   no more (or MaxSweeps). The energy never rises from move to move. V may
%   be any cost, also one that is not a metric, such as the truncated
%   quadratic min((a-b)^2, T): the moves are then not submodular and some
%   variables of a move may stay at their current label.
%
%   Names
%   'Proposals'  'expansion' (default); an N-by-P array of labellings fused
%                in turn in every sweep; or a function handle
%                P = F(L, SWEEP) giving the N-by-P proposals of a sweep.
%   'Init'       the starting labelling (default: the label of least data
%                cost at each variable).
%   'MaxSweeps'  the most sweeps (default 20).
%   'Weights'    W, one value per pair (default all 1).
%   'Probe'      probing passes in each move (default 0).
%   'Verbose'    true: one line per sweep.
%
%   E is E(L). INFO holds energy (the energy at the start and after each
%   sweep: never increasing), sweeps, moves (fusions that lowered the
%   energy), fusions, and seconds (the whole call).
%
%   Example: denoising a grey image of K levels with a truncated quadratic
%      [h, w] = size(noisy);  K = 16;
%      D = (double(noisy(:)) - (0:K-1)).^2;
%      PI = qpbo_grid([h w], 4);
%      V = @(a, b) 4 * min((a - b).^2, 9);
%      L = qpbo_fusion_minimize(D, PI, V);
%      restored = reshape(L - 1, h, w);
%
%   See also QPBO_FUSE, QPBO_GRID, QPBO_MINIMIZE.

me = 'qpbo_fusion_minimize';
if nargin < 3
  error('qpbo:fusion:arguments', '%s: expected D, PI and V (see help %s)', me, me);
end
t0 = tic;
opt = struct('proposals', 'expansion', 'init', [], 'maxsweeps', 20, 'weights', [], 'probe', 0, ...
             'verbose', false);
opt = qpbo_options(me, opt, varargin);
[N, K, PI, w, cost] = qpbo_multilabel(me, D, PI, V, opt.weights);
if ~(isnumeric(opt.maxsweeps) && isscalar(opt.maxsweeps) && opt.maxsweeps >= 0 && ...
     opt.maxsweeps == round(opt.maxsweeps))
  error('qpbo:fusion:maxsweeps', '%s: MaxSweeps must be a whole number, 0 or more', me);
end
if isempty(opt.init)
  [~, L] = min(D, [], 2);
else
  L = opt.init;
  if ~isnumeric(L) || numel(L) ~= N || any(L(:) < 1 | L(:) > K | L(:) ~= round(L(:)))
    error('qpbo:fusion:init', '%s: Init must hold %d labels from 1 to %d', me, N, K);
  end
  L = double(L(:));
end
E = qpbo_multilabel_energy(D, PI, w, cost, L);
energy = E;
moves = 0;
fusions = 0;
fuse_options = {'Weights', w, 'Probe', opt.probe};
for sweep = 1:opt.maxsweeps
  P = proposals(me, opt.proposals, L, sweep, N, K);
  start = E;
  for p = 1:size(P, 2)
    if isequal(P(:, p), L)
      continue;
    end
    [Lf, ~, Ef] = qpbo_fuse(D, PI, V, L, P(:, p), fuse_options{:});
    fusions = fusions + 1;
    if Ef < E
      L = Lf;
      E = Ef;
      moves = moves + 1;
    end
  end
  energy(end + 1) = E; %#ok<AGROW>
  if opt.verbose
    fprintf('%s: sweep %d, energy %.10g (%.1f s)\n', me, sweep, E, toc(t0));
  end
  if ~(E < start)
    break;
  end
end
info = struct('energy', energy, 'sweeps', numel(energy) - 1, 'moves', moves, 'fusions', fusions, ...
              'seconds', toc(t0));
end

function P = proposals(me, given, L, sweep, N, K)
if ischar(given)
  if ~strcmpi(given, 'expansion')
    error('qpbo:fusion:proposals', '%s: Proposals must be ''expansion'', labellings or a function handle', me);
  end
  P = repmat(1:K, N, 1);
  return;
end
if isa(given, 'function_handle')
  P = given(L, sweep);
else
  P = given;
end
if ~isnumeric(P) || size(P, 1) ~= N || any(P(:) < 1 | P(:) > K | P(:) ~= round(P(:)))
  error('qpbo:fusion:proposals', '%s: proposals must be an N-by-P array of labels from 1 to %d (N = %d)', ...
        me, K, N);
end
P = double(P);
end
