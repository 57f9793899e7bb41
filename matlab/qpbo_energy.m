function E = qpbo_energy(U, PI, PE, varargin)
%QPBO_ENERGY  Energies of binary labellings.
%   E = QPBO_ENERGY(U, PI, PE, X)
%   E = QPBO_ENERGY(U, PI, PE, TI, TE, X)
%
%   The energy (see QPBO) of each column of X, an N-by-K array of labels 0
%   and 1 (logical or numeric): E is 1-by-K, in double. U, PI, PE, TI, TE
%   are given as to QPBO or QPBO_MINIMIZE ([] for no terms; a 3-row PI or
%   4-row TI names the energy columns in its last row).
%
%   Example: the energy of the labels QPBO_MINIMIZE returns, and of all 0s
%      [L, info] = qpbo_minimize(U, PI, PE, 'Improve', 'zeros');
%      E = qpbo_energy(U, PI, PE, [L, zeros(size(L))]);   % E(1) == info.energy
%
%   See also QPBO_MINIMIZE, QPBO_GRID.

me = 'qpbo_energy';
if nargin == 4
  TI = [];
  TE = [];
  X = varargin{1};
elseif nargin == 6
  TI = varargin{1};
  TE = varargin{2};
  X = varargin{3};
else
  error('qpbo:energy:arguments', '%s: expected (U, PI, PE, X) or (U, PI, PE, TI, TE, X)', me);
end
if numel(U) == 1
  N = double(U);
else
  if size(U, 1) ~= 2
    error('qpbo:energy:U', '%s: U must be the variable count or a 2-by-N array', me);
  end
  N = size(U, 2);
end
if ~(isnumeric(X) || islogical(X)) || size(X, 1) ~= N || ndims(X) ~= 2
  error('qpbo:energy:labels', '%s: X must be an N-by-K array of labels with N = %d; it is %s of %s', ...
        me, N, class(X), mat2str(size(X)));
end
X = double(X);
bad = find(X ~= 0 & X ~= 1, 1);
if ~isempty(bad)
  [r, c] = ind2sub(size(X), bad);
  error('qpbo:energy:labels', '%s: X(%d,%d) is %s; labels must be 0 or 1', me, r, c, num2str(X(bad)));
end
K = size(X, 2);
E = zeros(1, K);
if numel(U) > 1
  U = double(U);
  E = E + sum(U(1, :)' .* (1 - X) + U(2, :)' .* X, 1);
end
E = E + term_sum(me, 'PI', PI, 'PE', PE, 2, X, N);
E = E + term_sum(me, 'TI', TI, 'TE', TE, 3, X, N);
end

function E = term_sum(me, iname, I, ename, T, k, X, N)
% Sum over the terms of index array I (k variable rows) of their energy
% for each column of X.
E = zeros(1, size(X, 2));
if isempty(I)
  return;
end
I = double(I);
T = double(reshape(T, 2^k, []));
if ~any(size(I, 1) == [k, k + 1])
  error('qpbo:energy:indices', '%s: %s must have %d or %d rows', me, iname, k, k + 1);
end
M = size(I, 2);
if size(I, 1) == k + 1
  col = I(k + 1, :);
else
  col = 1:M;
end
V = I(1:k, :);
if any(V(:) < 1 | V(:) > N | V(:) ~= round(V(:)))
  error('qpbo:energy:indices', '%s: %s holds indices outside 1 to %d', me, iname, N);
end
if numel(col) ~= M || any(col < 1 | col > size(T, 2) | col ~= round(col))
  error('qpbo:energy:indices', '%s: %s names columns of %s outside 1 to %d', me, iname, ename, size(T, 2));
end
% Row of the term's energy for each labelling: 1 + sum of label * 2^(k-r).
row = ones(M, size(X, 2));
for r = 1:k
  row = row + X(I(r, :), :) * 2^(k - r);
end
lin = row + (col(:) - 1) * 2^k;
% (reshaped: indexing a vector keeps the vector's orientation)
E = sum(reshape(T(lin), size(lin)), 1);
end
