function [L, info] = qpbo_minimize(U, PI, PE, varargin)
%QPBO_MINIMIZE  Minimise a binary energy, with options by name.
%   L = QPBO_MINIMIZE(U, PI, PE)
%   L = QPBO_MINIMIZE(U, PI, PE, TI, TE)
%   [L, INFO] = QPBO_MINIMIZE(..., NAME, VALUE, ...)
%
%   The front of the qpbo module (see QPBO for the energy): it takes the
%   arrays as users have them, checks them with messages that say what to
%   fix, chooses the number type, and returns the labels with a report.
%
%   U    the variable count N, or a 2-by-N array: U(1,v) the energy of
%        x(v) = 0, U(2,v) that of x(v) = 1.
%   PI   2-by-M (or 3-by-M with PE columns in row 3) variable indices,
%        1-based, any numeric class holding whole numbers; [] for none.
%   PE   4-by-K energies E00, E01, E10, E11 of the pairwise terms; [] for
%        none.
%   TI   3-by-T (or 4-by-T) indices of triple terms, TE 8-by-S energies
%        E000, E001, ..., E111 (see QPBO); [] for none.
%
%   Energies of class int32 or int64 are solved exactly in that class
%   (int64 when they are mixed). Double or single energies that all hold
%   whole numbers below 2^53 are solved exactly in 64-bit integers; others
%   are solved in double precision, with the module's warning
%   'qpbo:nonIntegerEnergies' that the result may then be wrong by
%   rounding.
%
%   Names
%   'Probe'      probing passes (0, the default: no probing). Probing
%                labels more variables, every one agreeing with a global
%                minimum, at some cost in time.
%   'Improve'    what to do with the variables left open:
%                'none' (default): they are -1 in L;
%                'zeros': the improvement move completes L from 0;
%                a labelling of N values 0/1: completes L from it;
%                a function handle F: F(L) (L with -1 where open) returns
%                the N starting labels.
%                The move never ends above the energy of its start with
%                the proven labels in place; its labels carry no guarantee.
%   'Seed'       a whole number from 0 to 2^32-1: the move's visiting order
%                and probing's order start from it, so equal calls give
%                equal results (without it the order varies from call to
%                call).
%   'TimeLimit'  seconds for probing and the move together (default Inf).
%                What is proven when it runs out is kept: open variables
%                stay -1 (or take their starting labels with 'Improve').
%   'Verbose'    true: progress lines while probing and moving.
%
%   Outputs
%   L     N-by-1 double: 0 or 1, or -1 where the variable is left open.
%   INFO  struct with fields
%         energy       energy of L (NaN while some variable is open)
%         lower_bound  a lower bound of the minimum energy (the roof-dual
%                      bound; the minimum itself when the solve labels all)
%         open         [after the solve, after probing, after the move]
%         seconds      struct: solve (building the energy, solving),
%                      probe, move, total (the three add up to total)
%         cut_short    true when the time limit stopped probing or the move
%         counts       the module's second output C (see QPBO)
%
%   A Ctrl-C during probing or the move (in GNU Octave) ends the call with
%   an error and releases everything.
%
%   Example: a frustrated triangle completed from zeros, reproducibly
%      PI = [1 2 1; 2 3 3];  PE = repmat([2; 0; 0; 2], 1, 3);
%      [L, info] = qpbo_minimize(3, PI, PE, 'Probe', 1, 'Improve', 'zeros', 'Seed', 7)
%
%   See also QPBO, QPBO_ENERGY, QPBO_GRID, QPBO_FUSE, QPBO_FUSION_MINIMIZE.

me = 'qpbo_minimize';
if nargin < 3
  error('qpbo:minimize:arguments', '%s: expected at least U, PI and PE (see help %s)', me, me);
end
TI = [];
TE = [];
rest = varargin;
if numel(rest) >= 2 && ~ischar(rest{1})
  TI = rest{1};
  TE = rest{2};
  rest = rest(3:end);
elseif numel(rest) == 1 && ~ischar(rest{1})
  error('qpbo:minimize:arguments', '%s: TI is given without TE', me);
end
opt = parse_names(me, rest);

% ------------------------------------------------------------- energies
N = variable_count(me, U);
[PI, M] = check_indices(me, 'PI', PI, 2, N, 'PE', PE, 4, 'a pairwise term needs two different variables');
[TI, T] = check_indices(me, 'TI', TI, 3, N, 'TE', TE, 8, 'a triple term needs three different variables');
energies = {U, PE, TE};
if numel(U) == 1
  energies{1} = [];
end
cls = energy_class(me, energies, {'U', 'PE', 'TE'});
if numel(U) ~= 1
  U = cast(U, cls);
end
PE = cast(reshape(PE, 4, []), cls);
args = {U, PI, PE};
if T > 0 || ~isempty(TE)
  args = [args, {TI, cast(reshape(TE, 8, []), cls)}];
end

% -------------------------------------------------------------- options
settings = struct();
if ~isempty(opt.seed)
  settings.Seed = opt.seed;
end
settings.TimeLimit = opt.timelimit;
settings.Verbose = logical(opt.verbose);
mode = 0;
func = [];
if ischar(opt.improve)
  switch lower(opt.improve)
    case 'none'
      mode = 0;
    case 'zeros'
      mode = 1;
    otherwise
      error('qpbo:minimize:improve', ['%s: Improve is ''%s''; it must be ''none'', ''zeros'', a labelling ' ...
            'of %d values 0/1, or a function handle'], me, opt.improve, N);
  end
elseif isa(opt.improve, 'function_handle')
  mode = 2;
  user = opt.improve;
  func = @(labels) starting_labels(me, user(double(labels)), N, 'the function given as Improve returned');
else
  start = starting_labels(me, opt.improve, N, 'Improve is');
  mode = 2;
  func = @(labels) start;
end
options = {int32([N, mode, opt.probe]), func, settings};

[Lm, C, report] = qpbo(args{:}, options);
L = double(Lm);
if nargout > 1
  info = struct('energy', report(1), 'lower_bound', report(2), ...
                'open', report(3:5)', ...
                'seconds', struct('solve', report(6), 'probe', report(7), 'move', report(8), ...
                                  'total', report(10)), ...
                'cut_short', report(9) ~= 0, 'counts', double(C));
end
end

% =====================================================================
function opt = parse_names(me, rest)
opt = struct('probe', 0, 'improve', 'none', 'seed', [], 'timelimit', Inf, 'verbose', false);
if mod(numel(rest), 2) ~= 0
  error('qpbo:minimize:arguments', '%s: options come as NAME, VALUE pairs; %s has no value', ...
        me, describe(rest{end}));
end
for k = 1:2:numel(rest)
  name = rest{k};
  value = rest{k + 1};
  if ~ischar(name)
    error('qpbo:minimize:arguments', '%s: argument %d should be an option name; it is a %s', ...
          me, k + 3, class(name));
  end
  switch lower(name)
    case 'probe'
      if ~is_whole(value) || value < 0 || value > 2^31 - 1
        error('qpbo:minimize:probe', '%s: Probe is %s; it must be a whole number of passes, 0 or more', ...
              me, describe(value));
      end
      opt.probe = double(value);
    case 'improve'
      opt.improve = value;
    case 'seed'
      if ~is_whole(value) || value < 0 || value > 2^32 - 1
        error('qpbo:minimize:seed', '%s: Seed is %s; it must be a whole number from 0 to 4294967295', ...
              me, describe(value));
      end
      opt.seed = double(value);
    case 'timelimit'
      if ~(isnumeric(value) && isreal(value) && isscalar(value) && value >= 0)
        error('qpbo:minimize:timelimit', '%s: TimeLimit is %s; it must be a number of seconds, 0 or more', ...
              me, describe(value));
      end
      opt.timelimit = double(value);
    case 'verbose'
      if ~((islogical(value) || isnumeric(value)) && isscalar(value) && isreal(value) && ~isnan(value))
        error('qpbo:minimize:verbose', '%s: Verbose is %s; it must be true or false', me, describe(value));
      end
      opt.verbose = value ~= 0;
    otherwise
      error('qpbo:minimize:name', ['%s: unknown option ''%s''; the options are Probe, Improve, Seed, ' ...
            'TimeLimit and Verbose'], me, name);
  end
end
end

function N = variable_count(me, U)
if ~(isnumeric(U) || islogical(U)) || ~isreal(U)
  error('qpbo:minimize:U', '%s: U must be the variable count or a 2-by-N array of real energies; it is %s', ...
        me, describe(U));
end
if numel(U) == 1
  if ~is_whole(U) || U < 0 || U > 2^31 - 1
    error('qpbo:minimize:U', '%s: U is %s; a variable count must be a whole number from 0 to 2147483647', ...
          me, describe(U));
  end
  N = double(U);
elseif size(U, 1) == 2 && ndims(U) == 2
  N = size(U, 2);
else
  error('qpbo:minimize:U', ['%s: U is %s; it must be the variable count or a 2-by-N array (row 1: energy ' ...
        'of label 0, row 2: of label 1)'], me, shape(U));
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
  error('qpbo:minimize:indices', '%s: %s must hold whole-number indices; it is %s', me, name, describe(I));
end
if isempty(I)
  I = zeros(k, 0);
end
if ndims(I) ~= 2 || (size(I, 1) ~= k && size(I, 1) ~= k + 1)
  error('qpbo:minimize:indices', '%s: %s is %s; it must have %d rows (%d with a row naming %s columns)', ...
        me, name, shape(I), k, k + 1, ename);
end
if ~(isnumeric(E) || islogical(E)) || (~isempty(E) && size(E, 1) ~= erows)
  error('qpbo:minimize:energies', '%s: %s is %s; it must have %d rows, one column per term', ...
        me, ename, shape(E), erows);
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
    error('qpbo:minimize:energies', '%s: %s must hold real numbers; it is %s', me, names{k}, describe(E));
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

function x = starting_labels(me, x, N, what)
if ~(isnumeric(x) || islogical(x)) || numel(x) ~= N || any(x(:) ~= 0 & x(:) ~= 1)
  error('qpbo:minimize:improve', '%s: %s %s; a starting labelling must be %d values 0 or 1', ...
        me, what, describe(x), N);
end
x = logical(x(:));
end

function t = is_whole(v)
t = (isnumeric(v) || islogical(v)) && isscalar(v) && isreal(v) && isfinite(double(v)) && ...
    double(v) == round(double(v));
end

function s = shape(a)
d = size(a);
s = sprintf('%d-by-', d);
s = s(1:end - 4);
end

function s = describe(v)
if ischar(v) && (isrow(v) || isempty(v))
  s = ['''' v ''''];
elseif (isnumeric(v) || islogical(v)) && isscalar(v)
  s = num2str(double(v));
else
  s = sprintf('a %s %s', shape(v), class(v));
end
end
