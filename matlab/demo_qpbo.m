function info = demo_qpbo(varargin)
%DEMO_QPBO  Four image tasks with the qpbo toolbox, in MATLAB or GNU Octave.
%   DEMO_QPBO generates four pictures, solves one task on each, prints
%   counts and times, and writes one figure, qpbo_demo.png, in the current
%   folder:
%
%   1. Coin segmentation. Shaded coins on an uneven, textured background:
%      a data term from two intensity models and a smoothness term whose
%      weight falls with the contrast between 8-neighbours (QPBO_GRID with
%      a weight function). Submodular: labelled completely, a global
%      minimum.
%   2. Salt-and-pepper denoising. A binary picture with 20% of its pixels
%      set to black or white at random; data term and 8-connected Potts
%      smoothness. Submodular too.
%   3. Binary deblurring. The picture blurred with a 3x3 box, plus noise;
%      the squared difference between the blurred labelling and the
%      observation couples every two pixels under one window with a term
%      that is NOT submodular, so roof duality leaves pixels open. Probing
%      (within a time limit) labels more, the improvement move completes
%      the rest (QPBO_MINIMIZE).
%   4. Multi-label denoising by fusion. A grey scene of K levels with
%      Gaussian noise, a truncated quadratic smoothness (not a metric), and
%      alpha-expansion with QPBO_FUSION_MINIMIZE; the energy after each
%      sweep is plotted.
%
%   Each task's time is split into building the energy, the solver's steps
%   and the rest (M code around them); the parts add up to the task's
%   time, and the tasks with the figure to the demo's time.
%
%   The figure has one row per task, with titles and legends, when a
%   graphics toolkit is available (in octave-cli: gnuplot, drawn without a
%   display); otherwise the panels are assembled into one image with
%   imwrite.
%
%   INFO = DEMO_QPBO(NAME, VALUE, ...) returns the counts and times.
%   Names: 'size' (side of every picture, default 128), 'outdir' (folder of
%   the figure, default the current folder), 'seed' (noise seed, default
%   1), 'passes' (probing passes of task 3, default 2), 'timelimit'
%   (seconds for task 3's probing and move, default 20), 'levels' (K of
%   task 4, default 16), 'sweeps' (most sweeps of task 4, default 4),
%   'draw' (false: always use imwrite).
%
%   Requires the module: run BUILD_QPBO first.
%
%   See also QPBO_MINIMIZE, QPBO_GRID, QPBO_FUSION_MINIMIZE, QPBO.

opts = struct('size', 128, 'outdir', pwd, 'seed', 1, 'passes', 2, 'timelimit', 20, 'levels', 16, ...
              'sweeps', 4, 'draw', true);
for k = 1:2:numel(varargin)
  name = lower(varargin{k});
  if ~isfield(opts, name)
    error('demo_qpbo: unknown option ''%s''', varargin{k});
  end
  opts.(name) = varargin{k + 1};
end
if exist('qpbo', 'file') ~= 3
  error('demo_qpbo: the qpbo module is not built; run build_qpbo first');
end
rand('state', opts.seed);   %#ok<RAND>
randn('state', opts.seed);  %#ok<RAND>
t_demo = tic;
side = opts.size;
fprintf('qpbo demo: four image tasks on %dx%d pictures\n', side, side);

% ------------------------------------------------------ 1. coins
t_task = tic;
[photo, truth] = make_coins(side);
t0 = tic;
[U, PI, PE] = segmentation_energy(photo);
t_build = toc(t0);
[L, r] = qpbo_minimize(U, PI, PE);
seg = reshape(L, side, side) == 1;
threshold = reshape(U(1, :) > U(2, :), side, side);  % the data term alone
info.segment = task_report(t_task, t_build, r.seconds, struct( ...
    'pixels', side^2, 'pairs', size(PI, 2), 'unlabelled', r.open(1), 'wrong_pixels', nnz(seg ~= truth), ...
    'wrong_pixels_data_only', nnz(threshold ~= truth)));
print_task(1, sprintf('coin segmentation (%d pixels, %d pairs, submodular)', side^2, size(PI, 2)), ...
           info.segment, sprintf('unlabelled %d; wrong pixels: %d with the data term alone, %d segmented', ...
           r.open(1), info.segment.wrong_pixels_data_only, info.segment.wrong_pixels));

% ------------------------------------------------------ 2. salt and pepper
t_task = tic;
clean = make_picture(side);
noisy = clean;
hit = rand(side);
noisy(hit < 0.1) = 0;
noisy(hit > 0.9) = 1;
t0 = tic;
obs = double(noisy(:))';
U = int32(4 * [obs; 1 - obs]);                   % label 1: white
[PI, PE] = qpbo_grid([side side], 8, int32(2));
t_build = toc(t0);
[L, r] = qpbo_minimize(U, PI, PE);
restored = reshape(L, side, side) == 1;
info.denoise = task_report(t_task, t_build, r.seconds, struct( ...
    'pixels', side^2, 'unlabelled', r.open(1), 'wrong_pixels_noisy', nnz(noisy ~= clean), ...
    'wrong_pixels', nnz(restored ~= clean)));
print_task(2, sprintf('salt-and-pepper denoising (%d pixels, 20%% corrupted, submodular)', side^2), ...
           info.denoise, sprintf('unlabelled %d; wrong pixels: %d noisy, %d restored', r.open(1), ...
           info.denoise.wrong_pixels_noisy, info.denoise.wrong_pixels));

% ------------------------------------------------------ 3. deblurring
t_task = tic;
clean2 = make_picture(side);
observed = box3(double(clean2)) + 1.5 * randn(side);
t0 = tic;
[U, PI, PE] = deblur_energy(observed, 4);
t_build = toc(t0);
nonsub = nnz(sum(double(PE([1 4], :)), 1) > sum(double(PE([2 3], :)), 1));
% Probing first (what it proves is drawn), then the move completes the
% rest, starting from those labels, in what is left of the time limit.
[L_probe, r_probe] = qpbo_minimize(U, PI, PE, 'Probe', opts.passes, 'TimeLimit', opts.timelimit, 'Seed', 1);
left = max(opts.timelimit - r_probe.seconds.total, 0);
[L_full, r_move] = qpbo_minimize(U, PI, PE, 'Improve', max(L_probe, 0), 'TimeLimit', left, 'Seed', 1);
deblurred = reshape(L_full, side, side) == 1;
% The map of who labelled each pixel (in the task's rest of the time).
map = open_map(reshape(qpbo(U, uint32(PI), PE), side, side), reshape(L_probe, side, side));
steps = struct('total', r_probe.seconds.total + r_move.seconds.total, ...
               'solve', r_probe.seconds.solve + r_move.seconds.solve, ...
               'probe', r_probe.seconds.probe, 'move', r_move.seconds.move);
info.deblur = task_report(t_task, t_build, steps, struct( ...
    'pixels', side^2, 'pairs', size(PI, 2), 'not_submodular', nonsub, ...
    'after_solve', r_probe.open(1), 'after_probe', r_probe.open(2), 'after_improve', nnz(L_full < 0), ...
    'cut_short', r_probe.cut_short || r_move.cut_short, 'energy', r_move.energy, ...
    'lower_bound', r_probe.lower_bound, 'wrong_pixels', nnz(deblurred ~= clean2)));
print_task(3, sprintf('binary deblurring (%d pixels, %d pairs, %d not submodular)', side^2, size(PI, 2), ...
           nonsub), info.deblur, sprintf(['unlabelled after the solve %d, after probing %d%s, after the ' ...
           'move %d;\n   energy %d (lower bound %d); wrong pixels %d'], info.deblur.after_solve, ...
           info.deblur.after_probe, ternary(info.deblur.cut_short, ' (cut by the time limit)', ''), ...
           info.deblur.after_improve, round(info.deblur.energy), round(info.deblur.lower_bound), ...
           info.deblur.wrong_pixels));

% ------------------------------------------------------ 4. fusion
t_task = tic;
K = opts.levels;
scene = round(make_scene(side) * (K - 1));         % levels 0 .. K-1
grey_noisy = scene + 1.2 * randn(side);
t0 = tic;
D = round(4 * (grey_noisy(:) - (0:K - 1)).^2);
PI = qpbo_grid([side side], 4);
V = @(a, b) 6 * min((a - b).^2, 4);                % truncated quadratic
t_build = toc(t0);
[Lf, Ef, fusion] = qpbo_fusion_minimize(D, PI, V, 'MaxSweeps', opts.sweeps);
grey = reshape(Lf - 1, side, side);
[~, nearest] = min(D, [], 2);
err_noisy = abs(reshape(nearest - 1, side, side) - scene);
err = abs(grey - scene);
info.fusion = task_report(t_task, t_build, struct('total', fusion.seconds, 'fusion', fusion.seconds), ...
    struct('pixels', side^2, 'levels', K, 'energy', Ef, 'energies', fusion.energy, 'sweeps', fusion.sweeps, ...
           'fusions', fusion.fusions, 'mean_error_noisy', mean(err_noisy(:)), 'mean_error', mean(err(:))));
print_task(4, sprintf('multi-label denoising by fusion (%d pixels, %d levels, truncated quadratic)', side^2, K), ...
           info.fusion, sprintf(['%d sweeps, %d fusion moves, energy %s;\n   mean error %.2f levels ' ...
           'for the nearest level, %.2f restored'], fusion.sweeps, fusion.fusions, ...
           mat2str(round(fusion.energy)), info.fusion.mean_error_noisy, info.fusion.mean_error));

% --------------------------------------------------------------- figure
t0 = tic;
if ~exist(opts.outdir, 'dir')
  mkdir(opts.outdir);
end
file = fullfile(opts.outdir, 'qpbo_demo.png');
panels = {
  photo, threshold, seg, outline(photo, seg)
  clean, noisy, restored, changed_map(noisy, restored)
  clean2, min(max(observed / 9, 0), 1), deblurred, map
  scene / (K - 1), min(max(grey_noisy / (K - 1), 0), 1), grey / (K - 1), []
};
titles = {
  '1. coins (generated)', 'data term alone', sprintf('segmented (%d px wrong)', info.segment.wrong_pixels), ...
  'segment boundaries'
  '2. clean', 'salt and pepper (20%)', sprintf('restored (%d px wrong)', info.denoise.wrong_pixels), ...
  'changed pixels'
  '3. clean', 'blurred + noise', sprintf('probing + move (%d px wrong)', info.deblur.wrong_pixels), ...
  'who labelled each pixel'
  sprintf('4. scene, %d levels', K), 'Gaussian noise', 'expansion moves', 'energy after each sweep'
};
drawn = false;
if opts.draw && can_draw()
  drawn = draw_figure(panels, titles, fusion.energy, file);
end
if ~drawn
  rows = cell(1, size(panels, 1));
  for k = 1:size(panels, 1)
    row = cellfun(@as_panel, panels(k, :), 'UniformOutput', false);
    rows{k} = row(~cellfun(@isempty, row));
  end
  imwrite(assemble(rows), file);
end
t_figure = toc(t0);
info.figure = file;
total = toc(t_demo);
tasks = [info.segment.seconds.total, info.denoise.seconds.total, info.deblur.seconds.total, ...
         info.fusion.seconds.total];
fprintf('figure: %s (%s, %.2f s)\n', file, ternary(drawn, 'drawn with titles and legends', ...
        'assembled with imwrite'), t_figure);
fprintf('in all %.2f s: tasks %.2f + %.2f + %.2f + %.2f, figure %.2f, the rest %.2f\n', ...
        total, tasks, t_figure, total - sum(tasks) - t_figure);
info.seconds = struct('total', total, 'tasks', tasks, 'figure', t_figure);
end

% ======================================================================

function r = task_report(t_task, t_build, s, fields)
% The task's fields with its times: building, the solver's steps, and the
% rest, which add up to the task's time.
r = fields;
total = toc(t_task);
steps = struct('build', t_build);
names = {'solve', 'probe', 'move', 'fusion'};
for k = 1:numel(names)
  if isfield(s, names{k})
    steps.(names{k}) = s.(names{k});
  end
end
steps.rest = total - t_build - s.total;
steps.total = total;
r.seconds = steps;
end

function print_task(k, title, r, result)
s = r.seconds;
parts = sprintf('building %.2f s', s.build);
names = {'solve', 'probe', 'move', 'fusion'};
words = {'solve', 'probing', 'move', 'fusion moves'};
for j = 1:numel(names)
  % Steps the task did not take (no probing in a submodular task) are left out.
  if isfield(s, names{j}) && (j == 1 || s.(names{j}) > 0)
    parts = [parts, sprintf(', %s %.2f s', words{j}, s.(names{j}))]; %#ok<AGROW>
  end
end
fprintf('%d. %s\n   %s\n   time %.2f s = %s, the rest %.2f s\n', k, title, result, s.total, parts, s.rest);
end

function [img, truth] = make_coins(side)
% Coins of several sizes, shaded like embossed metal, on a background lit
% unevenly and with a fine texture; a little blur and sensor noise.
[x, y] = meshgrid(linspace(0, 1, side), linspace(0, 1, side));
img = 0.25 + 0.2 * x + 0.05 * sin(9 * y + 3 * x) + 0.03 * sin(40 * x) .* sin(37 * y);
truth = false(side);
centres = [0.22 0.25 0.13; 0.55 0.2 0.1; 0.82 0.3 0.12; 0.3 0.62 0.11; 0.62 0.55 0.14; ...
           0.85 0.75 0.09; 0.35 0.87 0.08; 0.13 0.45 0.06];
for c = 1:size(centres, 1)
  r = sqrt((x - centres(c, 1)).^2 + (y - centres(c, 2)).^2) / centres(c, 3);
  disc = r < 1;
  shade = 0.72 + 0.12 * (x - centres(c, 1) - (y - centres(c, 2))) / centres(c, 3) ...
          + 0.1 * (abs(r - 0.8) < 0.06) - 0.08 * (abs(r - 0.45) < 0.05);
  img(disc) = shade(disc);
  truth = truth | disc;
end
img = conv2(img, ones(3) / 9, 'same');
img = img + 0.06 * randn(side);
end

function [U, PI, PE] = segmentation_energy(img)
% Two intensity classes from a few rounds of 2-means; the data term is the
% negative log-likelihood of each class, the pairwise term falls with the
% contrast between neighbours (8-connected, diagonals weighted 1/sqrt(2)).
v = img(:);
s = sort(v);
mu = [s(round(0.25 * end)), s(round(0.9 * end))];
for it = 1:10
  fg = abs(v - mu(2)) < abs(v - mu(1));
  mu = [mean(v(~fg)), mean(v(fg))];
end
sd = max([std(v(~fg)), std(v(fg))], 0.02);
nll = @(k) (v' - mu(k)).^2 / (2 * sd(k)^2) + log(sd(k));
scale = 20;
U = int32(round(scale * [nll(1) - min(nll(1)); nll(2) - min(nll(2))]));
d = diff(img, 1, 1);
beta = mean(d(:).^2);
offsets = [1 0; 0 1; 1 1; 1 -1];
len = sqrt(sum(offsets.^2, 2));
weight = @(p, q, o) round(3 * scale * exp(-(v(p) - v(q)).^2 / (2 * beta)) ./ len(o));
[PI, PE] = qpbo_grid(size(img), offsets, weight);
PE = int32(PE);
end

function img = make_scene(side)
% A grey scene: a sky that brightens toward the horizon, a sun, two hills
% with their own shading, a lake; values in [0, 1].
[x, y] = meshgrid(linspace(0, 1, side), linspace(0, 1, side));
img = 0.55 + 0.35 * y;
img((x - 0.75).^2 + (y - 0.22).^2 < 0.08^2) = 1;
hill1 = y > 0.55 + 0.12 * cos(5 * x);
hill2 = y > 0.7 + 0.08 * sin(7 * x + 1);
img(hill1) = 0.35 + 0.25 * x(hill1);
img(hill2) = 0.15 + 0.2 * (1 - x(hill2));
lake = (x - 0.3).^2 / 0.2^2 + (y - 0.88).^2 / 0.06^2 < 1;
img(lake) = 0.6;
img = min(max(img, 0), 1);
end

function p = outline(img, mask)
% The picture with the boundary of the mask in red.
inner = mask & circshift(mask, 1, 1) & circshift(mask, -1, 1) & circshift(mask, 1, 2) & circshift(mask, -1, 2);
p = paint_pixels(as_panel(img), {thick(mask & ~inner), [230 30 30]});
end

function p = changed_map(noisy, restored)
% Grey: the restored picture; orange: pixels the restoration changed.
p = repmat(uint8(70 + 130 * double(restored)), [1 1 3]);
p = paint_pixels(p, {noisy ~= restored, [250 150 20]});
end

function p = paint_pixels(p, paint)
for k = 1:size(paint, 1)
  mask = paint{k, 1};
  for ch = 1:3
    plane = p(:, :, ch);
    plane(mask) = paint{k, 2}(ch);
    p(:, :, ch) = plane;
  end
end
end

function p = as_panel(img)
if isempty(img)
  p = [];
elseif isa(img, 'uint8')
  p = img;
else
  p = repmat(uint8(255 * min(max(double(img), 0), 1)), [1 1 3]);
end
end

function ok = draw_figure(panels, titles, energies, file)
% One row per task; the fusion row's last panel plots the energy.
ok = false;
try
  if exist('OCTAVE_VERSION', 'builtin') && any(strcmp(available_graphics_toolkits(), 'gnuplot'))
    % Octave recommends its Qt toolkit, which needs a display; gnuplot
    % draws without one.
    state = warning('off', 'Octave:gnuplot-graphics');
    graphics_toolkit('gnuplot');
    warning(state);
  end
  [rows, cols] = size(panels);
  h = figure('visible', 'off', 'paperunits', 'inches', 'paperposition', [0 0 4 * cols, 4.5 * rows]);
  cleanup = onCleanup(@() close(h));
  % The plot first: gnuplot keeps the images' fixed aspect ratio for the
  % panels drawn after them.
  order = [find(cellfun(@isempty, panels'))', find(~cellfun(@isempty, panels'))'];
  for k = order
    r = ceil(k / cols);
    c = k - (r - 1) * cols;
    subplot(rows, cols, k);
    if isempty(panels{r, c})
      plot(0:numel(energies) - 1, energies / 1e3, '-o', 'linewidth', 2);
      xlim([0, max(numel(energies) - 1, 1)]);
      set(gca, 'xtick', 0:numel(energies) - 1);
      xlabel('sweep (0: nearest level)');
      ylabel('energy / 1000');
      grid on;
    else
      image(shrink(as_panel(panels{r, c}), 256));
      axis image;
      set(gca, 'xtick', [], 'ytick', []);
      box on;
      if c == cols
        legend_for(r);
      end
    end
    title(titles{r, c});
  end
  print(h, '-dpng', '-r100', file);
  ok = exist(file, 'file') == 2;
catch err
  fprintf('drawing failed (%s); writing the assembled panels instead\n', err.message);
end
end

function legend_for(r)
% Legends of the colour maps: markers in the map's colours, drawn outside
% the picture.
switch r
  case 1
    entries = {[230 30 30], 'segment boundary'};
  case 2
    entries = {[250 150 20], 'changed'; [200 200 200], 'white'; [70 70 70], 'black'};
  case 3
    entries = {[255 255 255], 'labelled by the solve'; [40 90 230], 'labelled by probing'; ...
               [220 40 40], 'chosen by the move'};
  otherwise
    return;
end
hold on;
handles = zeros(1, size(entries, 1));
for k = 1:size(entries, 1)
  handles(k) = plot(NaN, NaN, 's', 'markersize', 9, 'markerfacecolor', entries{k, 1} / 255, ...
                    'markeredgecolor', [0 0 0]);
end
legend(handles, entries(:, 2), 'location', 'southoutside');
hold off;
end

function p = shrink(p, most)
% At most MOST pixels a side for drawing (every k-th pixel).
k = ceil(max(size(p, 1), size(p, 2)) / most);
if k > 1
  p = p(1:k:end, 1:k:end, :);
end
end

function img = make_picture(side)
% A disc, a ring, a bar and a checker patch: shapes with edges in several
% directions and thin parts that smoothing has to keep.
[x, y] = meshgrid(linspace(0, 1, side), linspace(0, 1, side));
img = (x - 0.3).^2 + (y - 0.3).^2 < 0.18^2;
r = sqrt((x - 0.72).^2 + (y - 0.3).^2);
img = img | (r > 0.1 & r < 0.19);
img = img | (abs(y - 0.75) < 0.07 & x > 0.1 & x < 0.9);
img = img | (x > 0.55 & x < 0.9 & y > 0.52 & y < 0.64 & mod(floor(x * 20) + floor(y * 20), 2) == 0);
end

function b = box3(img)
% Sum over the 3x3 window around each pixel (zero outside the picture).
padded = zeros(size(img) + 2);
padded(2:end - 1, 2:end - 1) = img;
b = zeros(size(img));
for dr = 0:2
  for dc = 0:2
    b = b + padded(1 + dr:end - 2 + dr, 1 + dc:end - 2 + dc);
  end
end
end

function [U, PI, PE] = deblur_energy(observed, smooth_cost)
% E(x) = sum over pixels p of (sum over the window W(p) of x(q) - obs(p))^2
%        + smooth_cost * [unequal 4-neighbours].
% With x(q)^2 = x(q), the square expands into the unary terms
% x(q) * sum over windows containing q of (1 - 2 obs(p)) and the pairwise
% terms 2 x(q) x(q') for every window holding both q and q'. A positive
% coefficient of x(q) x(q') is a term E11 > 0 = E00 + E01 + E10: not
% submodular. Energies are scaled by 4 and rounded to integers.
[rows, cols] = size(observed);
n = rows * cols;
id = reshape(1:n, rows, cols);
unary = zeros(rows, cols);
% Windows containing q: those centred within one pixel of q.
padded_obs = zeros(rows + 2, cols + 2);
inside = zeros(rows + 2, cols + 2);
padded_obs(2:end - 1, 2:end - 1) = observed;
inside(2:end - 1, 2:end - 1) = 1;
for dr = 0:2
  for dc = 0:2
    unary = unary + inside(1 + dr:end - 2 + dr, 1 + dc:end - 2 + dc) .* ...
            (1 - 2 * padded_obs(1 + dr:end - 2 + dr, 1 + dc:end - 2 + dc));
  end
end
scale = 4;
U = int32([zeros(1, n); round(scale * unary(:)')]);
% Pixel pairs at offset (dr, dc), dr >= 0, sharing `shared` windows of
% the 3x3 box: (3 - |dr|) * (3 - |dc|) windows, fewer at the border.
first = [];
second = [];
weight = [];
for dr = 0:2
  for dc = -2:2
    if dr == 0 && dc <= 0
      continue;
    end
    r1 = 1:rows - dr;
    c1 = max(1, 1 - dc):min(cols, cols - dc);
    [cc, rr] = meshgrid(c1, r1);
    a = id(sub2ind([rows cols], rr(:), cc(:)));
    b = id(sub2ind([rows cols], rr(:) + dr, cc(:) + dc));
    % Count the window centres (inside the picture) that cover both.
    lo_r = max(rr(:), rr(:) + dr) - 1;
    hi_r = min(rr(:), rr(:) + dr) + 1;
    lo_c = max(cc(:), cc(:) + dc) - 1;
    hi_c = min(cc(:), cc(:) + dc) + 1;
    nr = min(hi_r, rows) - max(lo_r, 1) + 1;
    nc = min(hi_c, cols) - max(lo_c, 1) + 1;
    shared = max(nr, 0) .* max(nc, 0);
    first = [first; a(:)];     %#ok<AGROW>
    second = [second; b(:)];   %#ok<AGROW>
    weight = [weight; shared]; %#ok<AGROW>
  end
end
keep = weight > 0;
first = first(keep);
second = second(keep);
weight = weight(keep);
m = numel(first);
smooth = qpbo_grid([rows cols], 4);
% Blur terms: E11 = 2 * scale * shared; the smoothness terms share a column.
PI = [uint32([first'; second'; (1:m)]), [smooth; repmat(uint32(m + 1), 1, size(smooth, 2))]];
PE = zeros(4, m + 1);
PE(4, 1:m) = 2 * scale * weight';
PE(:, m + 1) = [0; smooth_cost * scale; smooth_cost * scale; 0];
PE = int32(PE);
end

function p = gray_panel(img)
p = repmat(uint8(255 * double(img)), [1 1 3]);
end

function p = open_map(after_solve, after_probe)
% White: labelled by the solve; blue: labelled by probing; red: left open
% (and chosen by the move).
[r, c] = size(after_solve);
by_probe = thick(after_solve < 0 & after_probe >= 0);
left = thick(after_probe < 0);
p = paint_pixels(uint8(255 * ones(r, c, 3)), {by_probe, [40 90 230]; left, [220 40 40]});
end

function mask = thick(mask)
% At least one pixel of the drawn panel (pictures above 256 pixels are
% drawn shrunk).
k = ceil(max(size(mask)) / 256);
if k > 1
  mask = conv2(double(mask), ones(k), 'same') > 0;
end
end

function img = assemble(rows)
% Panels side by side with 8-pixel grey gaps, rows below each other.
gap = 8;
grey = uint8(128);
lines = cell(numel(rows), 1);
width = 0;
for k = 1:numel(rows)
  panels = rows{k};
  h = max(cellfun(@(p) size(p, 1), panels));
  line = grey * ones(h, gap, 3, 'uint8');
  for j = 1:numel(panels)
    p = panels{j};
    block = grey * ones(h, size(p, 2), 3, 'uint8');
    block(1:size(p, 1), :, :) = p;
    line = [line, block, grey * ones(h, gap, 3, 'uint8')]; %#ok<AGROW>
  end
  lines{k} = line;
  width = max(width, size(line, 2));
end
img = grey * ones(gap, width, 3, 'uint8');
for k = 1:numel(lines)
  line = lines{k};
  line(:, end + 1:width, :) = grey;
  img = [img; line; grey * ones(gap, width, 3, 'uint8')]; %#ok<AGROW>
end
end

function ok = can_draw()
if exist('OCTAVE_VERSION', 'builtin')
  ok = ~isempty(available_graphics_toolkits());
else
  ok = usejava('jvm');
end
end

function v = ternary(cond, a, b)
if cond
  v = a;
else
  v = b;
end
end
