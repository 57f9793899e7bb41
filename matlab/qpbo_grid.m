function [PI, PE, offset] = qpbo_grid(sz, nbh, weights)
%QPBO_GRID  Pairwise terms of a 2-D or 3-D grid.
%   PI = QPBO_GRID(SZ) gives the 2-by-M indices (uint32, 1-based, in the
%   column-major order of an array of size SZ) of every pair of
%   4-neighbours of a grid of SZ = [H W] points, or of 6-neighbours when
%   SZ = [H W D].
%
%   PI = QPBO_GRID(SZ, NBH) with NBH = 4 or 8 (2-D), 6, 18 or 26 (3-D), or
%   a K-by-2 (K-by-3) list of offsets [di dj] ([di dj dk]); each pair is
%   listed once, so give one of the offsets d and -d only (both are
%   accepted and give each pair twice).
%
%   [PI, PE] = QPBO_GRID(SZ, NBH, W) also gives the 4-by-M energies of a
%   Potts term: 0 when the two labels agree, W when they differ. W is a
%   scalar, one value per offset (a vector of K), one value per pair (a
%   vector of M, in the order of PI), or a function handle W(P, Q, OFFSET)
%   taking the column vectors of the pair's two linear indices and the
%   offset's row number and returning their weights (for instance a cost
%   that falls with the contrast between the two pixels). PE has the class
%   of W (double for a handle).
%
%   [PI, PE, OFFSET] = QPBO_GRID(...) gives, for each pair, the row of NBH
%   (the offset) it comes from.
%
%   Example: a 4-connected smoothness term of weight 3 on a 100-by-80 image
%      [PI, PE] = qpbo_grid([100 80], 4, int32(3));
%
%   See also QPBO_MINIMIZE, QPBO_ENERGY.

me = 'qpbo_grid';
if nargin < 1 || ~isnumeric(sz) || ~isreal(sz) || ~any(numel(sz) == [2 3]) || any(sz < 0) || ...
   any(sz ~= round(sz)) || any(~isfinite(sz))
  error('qpbo:grid:size', '%s: SZ must be [H W] or [H W D], whole numbers 0 or more', me);
end
sz = double(sz(:)');
dims = numel(sz);
if nargin < 2 || isempty(nbh)
  nbh = 2 * dims;
end
offsets = neighbourhood(me, nbh, dims);
K = size(offsets, 1);

n = prod(sz);
sub = cell(1, dims);
if dims == 2
  [sub{:}] = ndgrid(1:sz(1), 1:sz(2));
else
  [sub{:}] = ndgrid(1:sz(1), 1:sz(2), 1:sz(3));
end
P = cell(1, K);
Q = cell(1, K);
for k = 1:K
  ok = true(size(sub{1}));
  to = cell(1, dims);
  for d = 1:dims
    to{d} = sub{d} + offsets(k, d);
    ok = ok & to{d} >= 1 & to{d} <= sz(d);
  end
  from = cellfun(@(s) s(ok), sub, 'UniformOutput', false);
  to = cellfun(@(s) s(ok), to, 'UniformOutput', false);
  P{k} = linear(sz, from);
  Q{k} = linear(sz, to);
end
counts = cellfun(@numel, P);
p = vertcat(P{:});
q = vertcat(Q{:});
offset = repelem_rows(K, counts);
if n > 2^32 - 1
  error('qpbo:grid:size', '%s: the grid has %d points; indices must fit in uint32', me, n);
end
PI = uint32([p'; q']);
if nargout < 2
  return;
end
M = size(PI, 2);
if nargin < 3
  weights = 1;
end
if isa(weights, 'function_handle')
  w = double(weights(p, q, offset));
  if numel(w) ~= M
    error('qpbo:grid:weights', '%s: the weight function returned %d values for %d pairs', me, numel(w), M);
  end
  w = w(:)';
elseif (isnumeric(weights) || islogical(weights)) && isreal(weights)
  if isscalar(weights)
    w = repmat(weights, 1, M);
  elseif numel(weights) == K && K ~= M
    w = reshape(weights(offset), 1, []);
  elseif numel(weights) == M
    w = reshape(weights, 1, []);
  else
    error('qpbo:grid:weights', ['%s: W has %d values; it must be a scalar, one value per offset (%d) ' ...
          'or one per pair (%d)'], me, numel(weights), K, M);
  end
else
  error('qpbo:grid:weights', '%s: W must be numeric or a function handle; it is a %s', me, class(weights));
end
z = zeros(1, M, class(w));
PE = [z; w; w; z];
end

function offsets = neighbourhood(me, nbh, dims)
if isscalar(nbh) && isnumeric(nbh)
  switch dims * 100 + nbh
    case 204
      offsets = [1 0; 0 1];
    case 208
      offsets = [1 0; 0 1; 1 1; 1 -1];
    case 306
      offsets = [1 0 0; 0 1 0; 0 0 1];
    case {318, 326}
      [a, b, c] = ndgrid(-1:1, -1:1, -1:1);
      all3 = [a(:) b(:) c(:)];
      keep = arrayfun(@(r) first_positive(all3(r, :)), (1:27)');
      all3 = all3(keep, :);
      if nbh == 18
        all3 = all3(sum(abs(all3), 2) <= 2, :);
      end
      offsets = all3;
    otherwise
      error('qpbo:grid:nbh', '%s: NBH is %d; for a %d-D grid it must be %s or a list of offsets', ...
            me, nbh, dims, ternary(dims == 2, '4 or 8', '6, 18 or 26'));
  end
elseif isnumeric(nbh) && isreal(nbh) && ndims(nbh) == 2 && size(nbh, 2) == dims && ...
       all(nbh(:) == round(nbh(:))) && ~any(all(nbh == 0, 2))
  offsets = double(nbh);
else
  error('qpbo:grid:nbh', ['%s: NBH must be a neighbourhood size or a K-by-%d list of nonzero whole-number ' ...
        'offsets'], me, dims);
end
end

function t = first_positive(v)
nz = v(v ~= 0);
t = ~isempty(nz) && nz(1) > 0;
end

function idx = linear(sz, s)
idx = s{1}(:);
stride = 1;
for d = 2:numel(s)
  stride = stride * sz(d - 1);
  idx = idx + (s{d}(:) - 1) * stride;
end
end

function r = repelem_rows(K, counts)
r = zeros(sum(counts), 1);
at = 0;
for k = 1:K
  r(at + 1:at + counts(k)) = k;
  at = at + counts(k);
end
end

function s = ternary(c, a, b)
if c
  s = a;
else
  s = b;
end
end
