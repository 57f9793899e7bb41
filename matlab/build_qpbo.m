function module = build_qpbo(outdir, varargin)
%BUILD_QPBO  Compile the qpbo module with this host's own mex command.
%   BUILD_QPBO compiles the gateway and solver sources (gateway/*.cpp and
%   solver/*.cpp, next to this folder) into this folder as qpbo.<mexext>:
%   qpbo.mex in GNU Octave; qpbo.mexa64, qpbo.mexw64, qpbo.mexmaci64,
%   qpbo.mexmaca64 or qpbo.mexw32 in MATLAB. It then says what it built.
%
%   BUILD_QPBO(OUTDIR) writes the module into the folder OUTDIR instead
%   (created when missing), with copies of this folder's .m files beside it
%   (the help file qpbo.m, the toolbox functions and their private/
%   folder), so that OUTDIR alone is the whole toolbox. The toolbox
%   functions (QPBO_MINIMIZE, QPBO_GRID, ...) are M code: the module is
%   the only compiled part.
%
%   BUILD_QPBO(OUTDIR, FLAG, ...) passes further compiler flags, for
%   instance '-g' or '-fsanitize=address' (Octave and MATLAB on Linux and
%   macOS). Pass '' or [] as OUTDIR to keep the default folder.
%
%   FILE = BUILD_QPBO(...) returns the full name of the module file.
%
%   Requirements: a C++17 compiler that the host's mex command uses
%   (Octave: the g++ of the octave-dev package; MATLAB: see "mex -setup C++").
%
%   Example:
%      build_qpbo               % then: help qpbo, demo_qpbo
%
%   See also QPBO, DEMO_QPBO.

here = fileparts(mfilename('fullpath'));
root = fileparts(here);
if nargin < 1 || isempty(outdir)
  outdir = here;
end
if ~exist(outdir, 'dir')
  [ok, msg] = mkdir(outdir);
  if ~ok
    error('build_qpbo: cannot create folder %s: %s', outdir, msg);
  end
end
outdir = absolute_folder(outdir);
for k = 1:numel(varargin)
  if ~ischar(varargin{k})
    error('build_qpbo: compiler flags must be character strings');
  end
end

sources = [list_sources(fullfile(root, 'gateway')), list_sources(fullfile(root, 'solver'))];
if isempty(list_sources(fullfile(root, 'gateway')))
  error(['build_qpbo: no gateway sources in %s (an installed toolbox folder holds the module ' ...
         'already; build from the source tree)'], fullfile(root, 'gateway'));
end
if isempty(list_sources(fullfile(root, 'solver')))
  error('build_qpbo: no solver sources in %s', fullfile(root, 'solver'));
end

in_octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
ext = mexext();
target = fullfile(outdir, ['qpbo.' ext]);

% A module that is loaded cannot safely be overwritten; unload it first, and
% again afterwards so that the next call loads the new file.
clear('qpbo');

if in_octave
  % Octave's mex is mkoctfile --mex: g++ with Octave's own flags (-g -O2),
  % to which these are appended. The gateway's "mex.h" is Octave's; the
  % substitute host's folder is deliberately not on the include path.
  args = [{'-DQPBO_HOST_OCTAVE', ['-I' root], '-std=c++17', '-O2', ...
           '-Wall', '-Wextra', '-Wpedantic'}, varargin, ...
          {'-output', fullfile(outdir, 'qpbo')}, sources];
  host = sprintf('GNU Octave %s', OCTAVE_VERSION);
else
  args = [{'-largeArrayDims', '-DQPBO_HOST_MATLAB', ['-I' root]}, ...
          matlab_compiler_flags(varargin), ...
          {'-outdir', outdir, '-output', 'qpbo'}, sources];
  host = sprintf('MATLAB %s', version);
end

t0 = tic;
mex(args{:});
seconds = toc(t0);
clear('qpbo');

if ~exist(target, 'file')
  error('build_qpbo: the compiler ran but %s does not exist', target);
end
% "help qpbo" reads the help file that lies beside the module; the
% toolbox's functions go with it.
if ~strcmp(outdir, here)
  copy_m_files(here, outdir);
  if exist(fullfile(here, 'private'), 'dir')
    if ~exist(fullfile(outdir, 'private'), 'dir')
      mkdir(fullfile(outdir, 'private'));
    end
    copy_m_files(fullfile(here, 'private'), fullfile(outdir, 'private'));
  end
end
fprintf('build_qpbo: built %s for %s from %d sources in %.1f s\n', ...
        target, host, numel(sources), seconds);
if nargout > 0
  module = target;
end
end

function copy_m_files(from, to)
listing = dir(fullfile(from, '*.m'));
for k = 1:numel(listing)
  copyfile(fullfile(from, listing(k).name), fullfile(to, listing(k).name));
end
end

function files = list_sources(folder)
listing = dir(fullfile(folder, '*.cpp'));
names = sort({listing.name});
files = cell(1, numel(names));
for k = 1:numel(names)
  files{k} = fullfile(folder, names{k});
end
end

function folder = absolute_folder(folder)
% The module must land in the folder the caller named, whatever the mex
% command's own working folder is. (No cd: it would upset relative entries
% of the caller's path.)
absolute = ~isempty(regexp(folder, '^([/\\]|[A-Za-z]:[/\\])', 'once'));
if ~absolute
  folder = fullfile(pwd, folder);
end
while numel(folder) > 1 && any(folder(end) == '/\\')
  folder = folder(1:end - 1);
end
end

function flags = matlab_compiler_flags(extra)
% MATLAB's mex takes compiler flags through its build variables, whose names
% depend on the compiler: MSVC reads COMPFLAGS/OPTIMFLAGS, gcc, clang and
% MinGW read CXXFLAGS/CXXOPTIMFLAGS.
msvc = false;
if ispc
  try
    cfg = mex.getCompilerConfigurations('C++', 'Selected');
    msvc = ~isempty(cfg) && ~isempty(strfind(lower(cfg(1).ShortName), 'msvc'));
  catch
    msvc = true;  % the default C++ compiler on Windows
  end
end
extra_text = sprintf(' %s', extra{:});
if msvc
  flags = {['COMPFLAGS=$COMPFLAGS /std:c++17 /EHsc' extra_text], 'OPTIMFLAGS=/O2'};
else
  flags = {['CXXFLAGS=$CXXFLAGS -std=c++17' extra_text], 'CXXOPTIMFLAGS=-O2'};
end
end
