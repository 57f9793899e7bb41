function [N, K, PI, w, cost] = qpbo_multilabel(me, D, PI, V, w)
%QPBO_MULTILABEL  Checks a multi-label energy (D, PI, V, weights) and gives
%   its sizes, PI as uint32, the weights as an M-by-1 double and the
%   pairwise cost as a function of two label arrays.
if ~isnumeric(D) || ~isreal(D) || ndims(D) ~= 2 || isempty(D) || any(~isfinite(D(:)))
  error('qpbo:multilabel:D', '%s: D must be an N-by-K array of finite data costs', me);
end
[N, K] = size(D);
if isempty(PI)
  PI = zeros(2, 0);
end
if ~isnumeric(PI) || size(PI, 1) ~= 2 || ndims(PI) ~= 2
  error('qpbo:multilabel:PI', '%s: PI must be a 2-by-M array of pairs; it is %s', me, mat2str(size(PI)));
end
P = double(PI);
bad = find(P < 1 | P > N | P ~= round(P), 1);
if ~isempty(bad)
  [r, c] = ind2sub(size(P), bad);
  error('qpbo:multilabel:PI', '%s: PI(%d,%d) is %s; variable indices are 1-based, from 1 to %d', ...
        me, r, c, num2str(P(bad)), N);
end
c = find(P(1, :) == P(2, :), 1);
if ~isempty(c)
  error('qpbo:multilabel:PI', '%s: PI(1,%d) and PI(2,%d) are both %d; a pair needs two different variables', ...
        me, c, c, P(1, c));
end
PI = uint32(P);
M = size(PI, 2);
if isempty(w)
  w = ones(M, 1);
elseif isnumeric(w) && isreal(w) && (numel(w) == M || isscalar(w)) && all(isfinite(w(:)))
  w = double(w(:)) .* ones(M, 1);
else
  error('qpbo:multilabel:weights', '%s: Weights must hold %d finite values (one per pair) or one', me, M);
end
if isa(V, 'function_handle')
  cost = @(a, b) double(reshape(V(a, b), [], 1));
  probe = cost((1:K)', (1:K)');
  if numel(probe) ~= K || any(~isfinite(probe))
    error('qpbo:multilabel:V', '%s: V(A, B) must return one finite cost per pair of labels', me);
  end
elseif isnumeric(V) && isreal(V) && isequal(size(V), [K K]) && all(isfinite(V(:)))
  V = double(V);
  cost = @(a, b) V(a + (b - 1) * K);
else
  error('qpbo:multilabel:V', '%s: V must be a %d-by-%d matrix of finite costs or a function handle', me, K, K);
end
end
