function [L, took, E, info] = qpbo_fuse(D, PI, V, L0, L1, varargin)
%QPBO_FUSE  Fuse two labellings of a multi-label energy.
%   [L, TOOK, E] = QPBO_FUSE(D, PI, V, L0, L1)
%   [L, TOOK, E, INFO] = QPBO_FUSE(..., NAME, VALUE, ...)
%
%   The multi-label energy of a labelling L (N values from 1 to K) is
%
%      E(L) = sum over v of D(v, L(v)) + sum over m of W(m) * V(L(i), L(j))
%
%   with i = PI(1,m), j = PI(2,m). D is N-by-K (data costs); PI is 2-by-M
%   (pairs, 1-based, e.g. from QPBO_GRID); V is a K-by-K matrix or a
%   function handle V(A, B) taking arrays of labels and returning their
%   costs elementwise. V need not be a metric (the truncated quadratic
%   min((a-b)^2, T) is fine): the binary energy of the fusion is then not
%   submodular, which roof duality handles.
%
%   The fusion picks, for each variable, its label in L0 or in L1 so as to
%   lower E: a binary energy, minimised with QPBO_MINIMIZE. L is never
%   above the better of L0 and L1 (if the binary minimisation should end
%   higher, the better proposal is returned). TOOK (logical, N-by-1) says
%   which variables took their label from L1; E is E(L).
%
%   Names
%   'Weights'  W, one value per pair (default all 1).
%   'Probe'    probing passes for the binary energy (default 0).
%   'Improve'  'zeros' (default: complete the open variables from L0) or
%              'none' (open variables keep L0).
%   'Seed'     seed of the improvement move's order (default 0: the same
%              fusion for the same inputs).
%
%   INFO holds the energies of L0 and L1 (energy0, energy1), the binary
%   report of QPBO_MINIMIZE (binary) and, when asked for with
%   'Binary', true, the binary energy itself (U, PI, PE for QPBO).
%
%   Example: fuse a labelling with the constant labelling 3 (one
%   alpha-expansion move)
%      L = qpbo_fuse(D, PI, V, L, 3 * ones(size(L)));
%
%   See also QPBO_FUSION_MINIMIZE, QPBO_GRID, QPBO_MINIMIZE.

me = 'qpbo_fuse';
if nargin < 5
  error('qpbo:fuse:arguments', '%s: expected D, PI, V, L0 and L1 (see help %s)', me, me);
end
opt = struct('weights', [], 'probe', 0, 'improve', 'zeros', 'seed', 0, 'binary', false);
opt = qpbo_options(me, opt, varargin);
[N, K, PI, w, cost] = qpbo_multilabel(me, D, PI, V, opt.weights);
L0 = labels_of(me, 'L0', L0, N, K);
L1 = labels_of(me, 'L1', L1, N, K);
if ~any(strcmpi(opt.improve, {'zeros', 'none'}))
  error('qpbo:fuse:improve', '%s: Improve must be ''zeros'' or ''none''', me);
end

v = (1:N)';
U = [D(v + (L0 - 1) * N)'; D(v + (L1 - 1) * N)'];
i = double(PI(1, :))';
j = double(PI(2, :))';
a0 = L0(i); a1 = L1(i); b0 = L0(j); b1 = L1(j);
PE = [w .* cost(a0, b0), w .* cost(a0, b1), w .* cost(a1, b0), w .* cost(a1, b1)]';
% Non-integer costs are solved in double precision; the result is checked
% against both proposals below, so the module's warning about rounding is
% not shown for each fusion.
state = warning('off', 'qpbo:nonIntegerEnergies');
try
  [y, binary] = qpbo_minimize(U, PI, PE, 'Probe', opt.probe, 'Improve', opt.improve, 'Seed', opt.seed);
catch err
  warning(state);
  rethrow(err);
end
warning(state);
took = y == 1;
L = L0;
L(took) = L1(took);

E = qpbo_multilabel_energy(D, PI, w, cost, [L, L0, L1]);
energy0 = E(2);
energy1 = E(3);
E = E(1);
if E > min(energy0, energy1)
  if energy0 <= energy1
    L = L0;
    took = false(N, 1);
    E = energy0;
  else
    L = L1;
    took = true(N, 1);
    E = energy1;
  end
end
if nargout > 3
  info = struct('energy0', energy0, 'energy1', energy1, 'binary', binary);
  if opt.binary
    info.U = U;
    info.PI = PI;
    info.PE = PE;
  end
end
end

function L = labels_of(me, name, L, N, K)
if ~(isnumeric(L) || islogical(L)) || numel(L) ~= N
  error('qpbo:fuse:labels', '%s: %s must hold %d labels; it is %s of %s', me, name, N, class(L), ...
        mat2str(size(L)));
end
L = double(L(:));
bad = find(L < 1 | L > K | L ~= round(L), 1);
if ~isempty(bad)
  error('qpbo:fuse:labels', '%s: %s(%d) is %s; labels are whole numbers from 1 to %d', ...
        me, name, bad, num2str(L(bad)), K);
end
end
