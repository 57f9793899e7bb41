%QPBO  Minimise an energy of binary variables by roof duality.
%
%   L = QPBO(U, PI, PE)
%   L = QPBO(U, PI, PE, OPTIONS)
%   L = QPBO(U, PI, PE, TI, TE)
%   L = QPBO(U, PI, PE, TI, TE, OPTIONS)
%   [L, C] = QPBO(...)
%   [L, C, R] = QPBO(..., {OPTIONS, FUNC, SETTINGS})
%
%   Minimises, over labellings x of N variables (each x(v) is 0 or 1),
%
%      E(x) = sum over v of U(1 + x(v), v)                      (unary)
%           + sum over pairwise terms of E_ab with a = x(i), b = x(j)
%           + sum over triple terms of E_abc with a, b, c = x(i), x(j), x(k)
%
%   and returns a partial labelling: 0 or 1 where the value is proved to
%   agree with a global minimum, -1 ("unlabelled") where it is not. Energies
%   may be non-submodular (E00 + E11 > E01 + E10); then some variables may
%   stay unlabelled. Probing and an improvement move (OPTIONS) label more.
%
%   Inputs (all real; indices are 1-based)
%   U    Either the variable count N as one element of any numeric class
%        (truncated toward zero; it must lie in 0 .. 2^31-1), with no unary
%        terms; or a 2-by-N array of the energy class: U(1,v) is the energy
%        of x(v) = 0, U(2,v) that of x(v) = 1.
%   PI   uint32, 2-by-M or 3-by-M. Column c is pairwise term c over the
%        variables PI(1,c) and PI(2,c) (different, both in 1..N). Row 3, if
%        present, names the column of PE holding the term's energies (so
%        terms may share a column); without it term c uses PE(:,c).
%   PE   4-by-K of the energy class: rows E00, E01, E10, E11, where Eab is
%        the energy when the first variable has label a, the second label b.
%   TI   uint32, 3-by-T or 4-by-T: columns are triple terms over the three
%        different variables TI(1:3,c); row 4, if present, names the column
%        of TE to use, otherwise term c uses TE(:,c).
%   TE   8-by-S of the energy class: rows E000 E001 E010 E011 E100 E101
%        E110 E111, Eabc being the energy for labels a, b, c of TI(1:3,c).
%        Triple terms are rewritten exactly as pairwise terms, with at most
%        one extra hidden variable each (never reported).
%   Terms on the same pair of variables, in either order and including the
%   pairs the triple terms are rewritten into, are summed into one before
%   the solve: the result is that of the energy, however it is split.
%   OPTIONS  int32 vector [count mode passes wide], or a cell {OPTIONS} or
%        {OPTIONS, FUNC} (FUNC: see mode 2). Missing elements take the
%        default; elements after the fourth are ignored; int32([]) is
%        accepted.
%
%   Energy class: int32, int64 or double, the same for U (when it has more
%   than one element), PE and TE (when it has more than one element).
%   Double energies raise the warning 'qpbo:nonIntegerEnergies' ("using
%   non-integer energies removes optimality guarantees!", shown as
%   "Warning: ..."): rounding can then make labels wrong. Turn it off with
%   warning('off', 'qpbo:nonIntegerEnergies').
%
%   Options
%   element  name     default  meaning
%   1        count    N        report the first min(N, count) variables
%                              (count >= 0)
%   2        mode     0        0: no improvement move;
%                              2: improvement move seeded by FUNC;
%                              any other value: improvement move seeded
%                              with label 0
%   3        passes   0        > 0: probing with at most that many passes;
%                              <= 0: no probing
%   4        wide     0        int32 energies only: non-zero solves them in
%                              64-bit arithmetic (ignored for int64, double)
%
%   Outputs
%   L    int32 column of count entries (count-by-1, 0-by-1 when count is
%        0): L(v) is the label of variable v, 0 or 1, or -1 when
%        unlabelled.
%   C    int32 3-by-1: C(1) the number of reported variables that roof
%        duality (the solve with weak persistencies) left unlabelled; C(2)
%        always 0; C(3) the number still unlabelled after probing (C(1)
%        without probing). The counts are taken before the improvement
%        move, so with it C(3) says how many labels the move chose.
%
%   Probing and the improvement move run only when some reported variable
%   is unlabelled after the solve; otherwise the options' mode and passes
%   have no effect and FUNC is not called.
%
%   Run settings: the cell {OPTIONS, FUNC, SETTINGS}, SETTINGS a scalar
%   struct (FUNC may be [] unless mode is 2) with any of the fields
%      Seed       whole number 0 .. 2^32-1: the improvement move's order
%                 (and probing's, when not 0) start from it, so equal calls
%                 give equal results;
%      TimeLimit  seconds for probing and the move (Inf: none); what is
%                 proven when it runs out is kept (open variables stay -1,
%                 or take their seed labels in the move);
%      Verbose    true: progress lines while probing and moving.
%   With SETTINGS the call may also ask for no output or for R, a 10-by-1
%   double: R(1) the energy of L (NaN while some variable is open or count
%   < N), R(2) a lower bound of the minimum energy (the roof-dual bound;
%   the minimum when the solve labels everything; NaN for int64 energies
%   whose terms add up beyond int64), R(3:5) the variables
%   open after the solve, after probing and after the move, R(6:8) the
%   seconds of building and solving, of probing and of the move, R(9) 1
%   when the time limit cut probing or the move short, R(10) the seconds
%   of the whole call (R(6) + R(7) + R(8)). QPBO_MINIMIZE gives all this
%   by name.
%
%   Interrupting: in GNU Octave a Ctrl-C during probing or the move ends
%   the call with an error, releasing everything (MATLAB offers a module no
%   documented way to see the request; use TimeLimit there).
%
%   Mode 2: OPTIONS must be the cell {OPTIONS, FUNC}, where FUNC is a
%   function handle or a function name. It is called once, as
%   P = feval(FUNC, L), with L the int32 labels after probing (-1 where
%   still open), and must return a logical array P with count elements (any
%   shape): P(v) is the proposed label of variable v, used as the seed of
%   each open variable.
%
%   What the labels guarantee
%   - Integer energies: there is one global minimum of E that agrees with
%     every 0 and 1 in L at the same time, after the solve and after
%     probing. An energy whose pairwise terms are all submodular and that
%     has no triple terms is labelled completely, and L is then a global
%     minimum.
%   - The improvement move gives every still-open variable a label 0 or 1
%     and keeps every label the solve and probing proved. Its result has an
%     energy no higher than the seed labelling it starts from (zeros, or
%     FUNC's labels, with the proved labels in place). It is a local
%     improvement, not a minimisation: the completed labelling is in
%     general NOT a global minimum, and the labels it chose carry no
%     guarantee. It visits the open variables in a pseudo-random order drawn
%     from the module's own generator, which is never reseeded, so two
%     identical calls may return different completions (unless SETTINGS
%     give a Seed).
%
%   Energies are checked before solving, so that the solver's arithmetic
%   cannot overflow: double energies must be finite, and the call is
%   refused ("Energies too large for the solver's number type") unless,
%   for every variable v,
%      8*W(v) + 6*H*D(v) + 2 <= R
%   where W(v) is the sum of the absolute entries of the terms at v (a
%   triple term counts 3 times the sum of its 8 absolute entries), D(v)
%   the number of pairwise terms at v (a triple term counts 3), H the
%   probing capacity (2^20 for int32, 2^47 for int64 or int32 with element
%   4, 2^20 for double) when probing is asked for and 0 otherwise, and R
%   the largest value of the number type (2^31-1, 2^63-1; 2^1023 for
%   double). This lets through, for instance, int32 entries up to 10^5
%   with 26 terms at a variable, probing included, and double entries up
%   to 10^80. Larger int32 energies pass with element 4 (or as int64).
%
%   Errors (Octave shows them as "qpbo: <message>")
%     Unexpected number of input arguments.
%     Types of the input arguments don't agree.
%     options cell array has unexpected size.
%     options should be int32s
%     Inputs are of an unsupported type
%     Unexpected number of outputs.
%     Inputs must be real.
%     Unexpected dimensions for PI
%     Without explicit indices, PI and PE should have the same number of columns
%     Unexpected dimensions for PE
%     PI should be uint32s
%     Unexpected dimensions for U
%     Invalid number of variables in U
%     Unexpected dimensions for TI
%     Without explicit indices, TI and TE should have the same number of columns
%     Unexpected dimensions for TE
%     TI should be uint32s
%     Invalid output count in options
%     Problem too large                 (N+T or 6*T+M beyond 2^31-1)
%     Energies too large for the solver's number type
%     Energies must be finite
%     Column of PI references invalid column of PE
%     Column of PI references invalid variable: PI(r,c) is v; variable
%       indices are 1-based, from 1 to N   (or: PI(1,c) and PI(2,c) are
%       both v; ...); TI likewise
%     Column of TI references invalid column of TE
%     Column of TI references invalid variable
%     options requires function name in second cell.
%     Callback fails or returns an array of unexpected type/size.
%       followed by the function's own error message, or by what it
%       returned instead of the logical array
%     options settings: ...             (a field of SETTINGS that is
%                                        unknown or out of range)
%     Interrupted (Ctrl-C) during probing or the improvement move; ...
%     Probe can't fix nodes - overflow likely.
%     Not enough memory!                (also beyond what the solver can
%                                        address: about 3*10^8 variables
%                                        or 3.5*10^8 pairwise terms)
%     Unspecified Error                 (memory ran out where no message is
%                                        passed on, e.g. in the improvement
%                                        move's records of fixed variables)
%   A failed call returns nothing and leaves no memory behind; the next
%   call works as usual.
%
%   Example 1: a chain of three variables that prefer to agree
%      U  = int32([4 0 4; 0 9 0]);         % x1, x3 prefer 1, x2 prefers 0
%      PI = uint32([1 2; 2 3]);
%      PE = int32([0 0; 3 3; 3 3; 0 0]);   % disagreeing costs 3
%      [L, C] = qpbo(U, PI, PE)            % L = [1; 0; 1], C = [0; 0; 0]
%
%   Example 2: a frustrated triangle, then probing and the improvement move
%      PI = uint32([1 2 1; 2 3 3]);
%      PE = int32(repmat([2; 0; 0; 2], 1, 3));  % every pair prefers to differ
%      L = qpbo(3, PI, PE)                       % L = [-1; -1; -1]
%      [L, C] = qpbo(3, PI, PE, {int32([3 2 1]), @(L) L == 0})
%      % L now holds 0s and 1s, with an energy no higher than that of the
%      % seed (all zeros here, energy 6); C(3) says how many it chose.
%
%   Build the module with BUILD_QPBO; see DEMO_QPBO for image examples.
%
%   qpbo version 0.3.10.
%
%   See also QPBO_MINIMIZE, QPBO_GRID, QPBO_ENERGY, QPBO_FUSE,
%   QPBO_FUSION_MINIMIZE, QPBO_EXPORT, BUILD_QPBO, DEMO_QPBO.

function varargout = qpbo(varargin) %#ok<STOUT>
% Reached only when the compiled module is not on the path: the module
% (qpbo.mex, qpbo.mexa64, ...) takes precedence over this file.
error('qpbo:notBuilt', ['The qpbo module is not built for this host ' ...
      '(no qpbo.%s found). Run build_qpbo first.'], mexext());
end
