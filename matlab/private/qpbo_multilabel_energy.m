function E = qpbo_multilabel_energy(D, PI, w, cost, L)
%QPBO_MULTILABEL_ENERGY  Energies of the columns of L (N-by-P labels) for
%   the checked multi-label energy of QPBO_MULTILABEL: a 1-by-P double.
[N, P] = size(L);
E = sum(D((1:N)' + (L - 1) * N), 1);
if isempty(PI)
  return;
end
i = double(PI(1, :))';
j = double(PI(2, :))';
for p = 1:P
  E(p) = E(p) + sum(w .* cost(L(i, p), L(j, p)));
end
end
