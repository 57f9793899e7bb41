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
%                      bound; the minimum itself when the solve labels all;
%                      NaN for int64 energies whose terms add up beyond int64)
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
[args, N] = qpbo_energy_args(me, U, PI, PE, TI, TE);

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
        me, qpbo_describe(rest{end}));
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
      if ~qpbo_is_whole(value) || value < 0 || value > 2^31 - 1
        error('qpbo:minimize:probe', '%s: Probe is %s; it must be a whole number of passes, 0 or more', ...
              me, qpbo_describe(value));
      end
      opt.probe = double(value);
    case 'improve'
      opt.improve = value;
    case 'seed'
      if ~qpbo_is_whole(value) || value < 0 || value > 2^32 - 1
        error('qpbo:minimize:seed', '%s: Seed is %s; it must be a whole number from 0 to 4294967295', ...
              me, qpbo_describe(value));
      end
      opt.seed = double(value);
    case 'timelimit'
      if ~(isnumeric(value) && isreal(value) && isscalar(value) && value >= 0)
        error('qpbo:minimize:timelimit', '%s: TimeLimit is %s; it must be a number of seconds, 0 or more', ...
              me, qpbo_describe(value));
      end
      opt.timelimit = double(value);
    case 'verbose'
      if ~((islogical(value) || isnumeric(value)) && isscalar(value) && isreal(value) && ~isnan(value))
        error('qpbo:minimize:verbose', '%s: Verbose is %s; it must be true or false', me, qpbo_describe(value));
      end
      opt.verbose = value ~= 0;
    otherwise
      error('qpbo:minimize:name', ['%s: unknown option ''%s''; the options are Probe, Improve, Seed, ' ...
            'TimeLimit and Verbose'], me, name);
  end
end
end

function x = starting_labels(me, x, N, what)
if ~(isnumeric(x) || islogical(x)) || numel(x) ~= N || any(x(:) ~= 0 & x(:) ~= 1)
  error('qpbo:minimize:improve', '%s: %s %s; a starting labelling must be %d values 0 or 1', ...
        me, what, qpbo_describe(x), N);
end
x = logical(x(:));
end

