function qpbo_export(file, U, PI, PE, varargin)
%QPBO_EXPORT  Write a binary energy in the solver's text format.
%   QPBO_EXPORT(FILE, U, PI, PE)
%   QPBO_EXPORT(FILE, U, PI, PE, TI, TE)
%
%   Writes the energy (given as to QPBO_MINIMIZE: any numeric classes, []
%   for no terms, 1-based indices) to the text file FILE, which the
%   command-line solver qpbo-solve reads:
%
%      nodes=N
%      edges=M
%      labels=2
%      type=T                      int32, int64 or double (as QPBO_MINIMIZE
%                                  would solve the energy)
%      n i  E0 E1                  one per variable when U holds energies
%      e i j  E00 E01 E10 E11      one per column of PI
%      t i j k  E000 ... E111      one per column of TI
%
%   with 0-based variables. A 3-row PI (4-row TI) is written with the
%   energies of the columns it names.
%
%   Example: a chain of three variables, then  qpbo-solve chain.txt
%      qpbo_export('chain.txt', [4 0 4; 0 9 0], [1 2; 2 3], [0 0; 3 3; 3 3; 0 0]);
%
%   See also QPBO_MINIMIZE, QPBO_ENERGY.

me = 'qpbo_export';
if nargin == 4
  TI = [];
  TE = [];
elseif nargin == 6
  TI = varargin{1};
  TE = varargin{2};
else
  error('qpbo:export:arguments', '%s: expected (FILE, U, PI, PE) or (FILE, U, PI, PE, TI, TE)', me);
end
if ~ischar(file) || isempty(file)
  error('qpbo:export:file', '%s: FILE must be a file name', me);
end
[args, N, cls] = qpbo_energy_args(me, U, PI, PE, TI, TE);
[U, PI, PE] = args{1:3};
if numel(args) == 5
  [TI, TE] = args{4:5};
else
  TI = zeros(3, 0);
  TE = zeros(8, 0);
end
PE = PE(:, columns(PI, 3));
TE = TE(:, columns(TI, 4));
if strcmp(cls, 'double')
  number = '%.17g';
else
  number = '%d';
end
[fid, msg] = fopen(file, 'w');
if fid < 0
  error('qpbo:export:file', '%s: cannot write %s: %s', me, file, msg);
end
closer = onCleanup(@() fclose(fid));
fprintf(fid, 'nodes=%d\nedges=%d\nlabels=2\ntype=%s\n', N, size(PI, 2), cls);
if numel(U) > 1
  write_lines(fid, 'n', number, (0:N - 1), U);
end
write_lines(fid, 'e', number, double(PI(1:2, :)) - 1, PE);
write_lines(fid, 't', number, double(TI(1:3, :)) - 1, TE);
end

function c = columns(I, row)
% The energy column of each term: named in row ROW, else its own.
if size(I, 1) >= row
  c = double(I(row, :));
else
  c = 1:size(I, 2);
end
end

function write_lines(fid, tag, number, V, E)
% One line per column: TAG, the variables of V, the energies of E.
if isempty(V)
  return;
end
format = [tag, repmat(' %d', 1, size(V, 1)), ' ', repmat([' ', number], 1, size(E, 1)), '\n'];
% In the energies' own class, so that int64 values keep every digit.
fprintf(fid, format, [cast(V, class(E)); E]);
end
