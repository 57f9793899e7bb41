function [args, N, cls] = qpbo_energy_args(me, U, PI, PE, TI, TE)
%QPBO_ENERGY_ARGS  Checks an energy as users give it (U, PI, PE, TI, TE in
%   any numeric class, [] for no terms) with messages that start with ME,
%   and gives the arguments of qpbo in one class: ARGS = {U, PI, PE} or
%   {U, PI, PE, TI, TE}, N the variable count, CLS the energy class.
N = variable_count(me, U);
[PI, ~] = check_indices(me, 'PI', PI, 2, N, 'PE', PE, 4, 'a pairwise term needs two different variables');
[TI, T] = check_indices(me, 'TI', TI, 3, N, 'TE', TE, 8, 'a triple term needs three different variables');
energies = {U, PE, TE};
if numel(U) == 1
  energies{1} = [];
end
cls = energy_class(me, energies, {'U', 'PE', 'TE'});
if numel(U) ~= 1
  U = cast(U, cls);
end
args = {U, PI, cast(reshape(PE, 4, []), cls)};
if T > 0 || ~isempty(TE)
  args = [args, {TI, cast(reshape(TE, 8, []), cls)}];
end
end

function N = variable_count(me, U)
if ~(isnumeric(U) || islogical(U)) || ~isreal(U)
  error('qpbo:minimize:U', '%s: U must be the variable count or a 2-by-N array of real energies; it is %s', ...
        me, qpbo_describe(U));
end
if numel(U) == 1
  if ~qpbo_is_whole(U) || U < 0 || U > 2^31 - 1
    error('qpbo:minimize:U', '%s: U is %s; a variable count must be a whole number from 0 to 2147483647', ...
          me, qpbo_describe(U));
  end
  N = double(U);
elseif size(U, 1) == 2 && ndims(U) == 2
  N = size(U, 2);
else
  error('qpbo:minimize:U', ['%s: U is %s; it must be the variable count or a 2-by-N array (row 1: energy ' ...
        'of label 0, row 2: of label 1)'], me, qpbo_shape(U));
end
end

function [I, M] = check_indices(me, name, I, k, N, ename, E, erows, term)
% Index array NAME with K variable rows (an extra row names columns of E).
if isempty(I) && isempty(E)
  I = uint32(zeros(k, 0));
  M = 0;
  return;
end
if ~(isnumeric(I) || islogical(I)) || ~isreal(I)
  error('qpbo:minimize:indices', '%s: %s must hold whole-number indices; it is %s', me, name, qpbo_describe(I));
end
if isempty(I)
  I = zeros(k, 0);
end
if ndims(I) ~= 2 || (size(I, 1) ~= k && size(I, 1) ~= k + 1)
  error('qpbo:minimize:indices', '%s: %s is %s; it must have %d rows (%d with a row naming %s columns)', ...
        me, name, qpbo_shape(I), k, k + 1, ename);
end
if ~(isnumeric(E) || islogical(E)) || (~isempty(E) && size(E, 1) ~= erows)
  error('qpbo:minimize:energies', '%s: %s is %s; it must have %d rows, one column per term', ...
        me, ename, qpbo_shape(E), erows);
end
M = size(I, 2);
K = size(E, 2);
if isempty(E)
  K = 0;
end
if size(I, 1) == k && M ~= K
  error('qpbo:minimize:energies', ['%s: %s has %d columns but %s has %d; give %s one column per term, ' ...
        'or a row %d of %s naming its columns'], me, name, M, ename, K, ename, k + 1, name);
end
Id = double(I);
bad = find(Id ~= round(Id) | ~isfinite(Id), 1);
if ~isempty(bad)
  [r, c] = ind2sub(size(I), bad);
  error('qpbo:minimize:indices', '%s: %s(%d,%d) is %s; indices must be whole numbers', ...
        me, name, r, c, num2str(Id(bad)));
end
V = Id(1:k, :);
bad = find(V < 1 | V > N, 1);
if ~isempty(bad)
  [r, c] = ind2sub(size(V), bad);
  if N == 0
    error('qpbo:minimize:indices', '%s: %s(%d,%d) is %d; there are no variables (N is 0)', ...
          me, name, r, c, V(bad));
  end
  error('qpbo:minimize:indices', '%s: %s(%d,%d) is %d; variable indices are 1-based, from 1 to %d', ...
        me, name, r, c, V(bad), N);
end
for a = 1:k
  for b = a + 1:k
    c = find(V(a, :) == V(b, :), 1);
    if ~isempty(c)
      error('qpbo:minimize:indices', '%s: %s(%d,%d) and %s(%d,%d) are both %d; %s', ...
            me, name, a, c, name, b, c, V(a, c), term);
    end
  end
end
if size(I, 1) == k + 1
  bad = find(Id(k + 1, :) < 1 | Id(k + 1, :) > K, 1);
  if ~isempty(bad)
    error('qpbo:minimize:indices', '%s: %s(%d,%d) is %d; it names a column of %s, from 1 to %d', ...
          me, name, k + 1, bad, Id(k + 1, bad), ename, K);
  end
end
I = uint32(Id);
end

function cls = energy_class(me, energies, names)
% The class the module solves in: the integer class given, or 64-bit
% integers for whole-number floating energies, else double.
integer = {};
floating = false;
whole = true;
for k = 1:numel(energies)
  E = energies{k};
  if isempty(E)
    continue;
  end
  if ~(isnumeric(E) || islogical(E)) || ~isreal(E)
    error('qpbo:minimize:energies', '%s: %s must hold real numbers; it is %s', me, names{k}, qpbo_describe(E));
  end
  if isa(E, 'int32') || isa(E, 'int64') || islogical(E) || isa(E, 'int8') || isa(E, 'int16') || ...
     isa(E, 'uint8') || isa(E, 'uint16')
    integer{end + 1} = class(E); %#ok<AGROW>
  elseif isa(E, 'uint32') || isa(E, 'uint64')
    integer{end + 1} = 'int64'; %#ok<AGROW>
    if any(E(:) > intmax('int64'))
      error('qpbo:minimize:energies', '%s: %s holds values beyond the int64 range', me, names{k});
    end
  else
    floating = true;
    bad = find(~isfinite(E), 1);
    if ~isempty(bad)
      [r, c] = ind2sub(size(E), bad);
      error('qpbo:minimize:energies', '%s: %s(%d,%d) is %s; energies must be finite', ...
            me, names{k}, r, c, num2str(E(bad)));
    end
    whole = whole && all(E(:) == round(E(:))) && all(abs(E(:)) < 2^53);
  end
end
if floating && ~whole
  cls = 'double';
elseif floating || any(strcmp(integer, 'int64')) || numel(unique(integer)) > 1
  cls = 'int64';
elseif isempty(integer)
  cls = 'int32';
elseif any(strcmp(integer{1}, {'int32'}))
  cls = 'int32';
else
  cls = 'int32';  % narrower integer classes widen exactly
end
end

