function info = demo_qpbo(varargin)
%DEMO_QPBO  Binary image restoration with QPBO, in MATLAB or GNU Octave.
%   DEMO_QPBO runs two examples on images that it generates itself and
%   writes one figure, qpbo_demo.png, in the current folder:
%
%   1. Denoising. A binary picture with 15% of its pixels flipped is
%      restored with a data term (a cost for disagreeing with the noisy
%      pixel) and a smoothness term (a cost for each pair of unequal
%      4-neighbours). Every pairwise term is submodular, so roof duality
%      labels every pixel and the result is a global minimum.
%
%   2. Deblurring. The picture is blurred with a 3x3 box and noise is
%      added; the energy is the squared difference between the blurred
%      labelling and the observation plus a smoothness term. Expanding the
%      square couples every two pixels under a common 3x3 window with a
%      term that is NOT submodular, so roof duality leaves pixels open.
%      The demo then probes (element 3 of the options) and completes the
%      labelling with the improvement move (element 2), and prints how
%      many pixels each step left open.
%
%   Figure: two rows of four panels. Row 1: the clean picture, the noisy
%   one, the restored one, and the map of unlabelled pixels (all white:
%   nothing is left open). Row 2: the clean picture, the blurred noisy
%   observation, the completed result, and the map of unlabelled pixels
%   (white: labelled by the solve; blue: labelled by probing; red: left
%   open and chosen by the improvement move). Where a graphics toolkit is
%   available the panels are drawn with titles and printed; otherwise
%   (for instance octave-cli without gnuplot or Qt) the panels are
%   assembled into one image and written with imwrite.
%
%   INFO = DEMO_QPBO(NAME, VALUE, ...) returns the counts and times.
%   Options: 'size' (side of the deblurring image in pixels, default 96;
%   the denoising image is twice as large), 'outdir' (folder of the figure,
%   default the current folder), 'seed' (noise seed, default 1), 'passes'
%   (probing passes, default 2), 'draw' (false: always use imwrite).
%
%   Requires the module: run BUILD_QPBO first.
%
%   See also QPBO, BUILD_QPBO.

opts = struct('size', 96, 'outdir', pwd, 'seed', 1, 'passes', 2, 'draw', true);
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

fprintf('qpbo demo: binary image restoration\n');

% ------------------------------------------------------------ denoising
side = 2 * opts.size;
clean = make_picture(side);
flip = rand(side) < 0.15;
noisy = xor(clean, flip);
[U, PI, PE] = denoise_energy(noisy, 3, 2);
t0 = tic;
[L, C] = qpbo(U, PI, PE);
t_denoise = toc(t0);
restored = reshape(L, side, side);
errors_before = nnz(noisy ~= clean);
errors_after = nnz(restored ~= clean);
fprintf(['1. denoising %dx%d (%d variables, %d pairwise terms, all submodular)\n' ...
         '   solve: %.3f s, unlabelled: %d\n' ...
         '   wrong pixels: %d in the noisy picture, %d after restoration\n'], ...
        side, side, numel(L), size(PI, 2), t_denoise, C(1), errors_before, errors_after);
info.denoise = struct('size', side, 'unlabelled', double(C(1)), 'seconds', t_denoise, ...
                      'errors_noisy', errors_before, 'errors_restored', errors_after);

% ------------------------------------------------------------ deblurring
side2 = opts.size;
clean2 = make_picture(side2);
blurred = box3(double(clean2));
observed = blurred + 0.6 * randn(side2);
[U2, PI2, PE2] = deblur_energy(observed, 4);
n2 = side2 * side2;
t0 = tic;
[L_solve, C_solve] = qpbo(U2, PI2, PE2);
t_solve = toc(t0);
t0 = tic;
[L_probe, C_probe] = qpbo(U2, PI2, PE2, int32([n2 0 opts.passes]));
t_probe = toc(t0);
t0 = tic;
[L_full, C_full] = qpbo(U2, PI2, PE2, int32([n2 1 opts.passes]));
t_full = toc(t0);
left_after_move = nnz(L_full < 0);
nonsub = nnz(sum(double(PE2([1 4], :)), 1) > sum(double(PE2([2 3], :)), 1));
fprintf(['2. deblurring %dx%d (%d variables, %d pairwise terms, %d not submodular)\n' ...
         '   unlabelled after the solve:            %6d  (%.3f s)\n' ...
         '   unlabelled after %d probing passes:     %6d  (%.3f s)\n' ...
         '   unlabelled after the improvement move: %6d  (%.3f s in all)\n' ...
         '   wrong pixels: %d (the move''s choices are not proved optimal)\n'], ...
        side2, side2, n2, size(PI2, 2), nonsub, C_solve(1), t_solve, opts.passes, ...
        C_probe(3), t_probe, left_after_move, t_full, nnz(reshape(L_full, side2, side2) ~= clean2));
info.deblur = struct('size', side2, 'after_solve', double(C_solve(1)), ...
                     'after_probe', double(C_probe(3)), 'after_improve', left_after_move, ...
                     'seconds_solve', t_solve, 'seconds_probe', t_probe, 'seconds_improve', t_full);

% --------------------------------------------------------------- figure
row1 = {gray_panel(clean), gray_panel(noisy), gray_panel(restored), ...
        open_map(reshape(L, side, side), reshape(L, side, side))};
map2 = open_map(reshape(L_solve, side2, side2), reshape(L_probe, side2, side2));
scale = 2;
row2 = {gray_panel(clean2), gray_panel(min(max(observed / 9, 0), 1)), ...
        gray_panel(reshape(L_full, side2, side2)), map2};
row2 = cellfun(@(p) enlarge(p, scale), row2, 'UniformOutput', false);
titles = {'clean', 'noisy (15% flipped)', 'restored', 'unlabelled: none'; ...
          'clean', 'blurred + noise', 'probing + improvement', 'white solve, blue probe, red move'};
if ~exist(opts.outdir, 'dir')
  mkdir(opts.outdir);
end
file = fullfile(opts.outdir, 'qpbo_demo.png');
drawn = false;
if opts.draw && can_draw()
  drawn = draw_figure([row1; row2], titles, file);
end
if ~drawn
  imwrite(assemble({row1, row2}), file);
end
fprintf('figure: %s (%s)\n', file, ternary(drawn, 'drawn with titles', 'assembled with imwrite'));
info.figure = file;
end

% ======================================================================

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

function [U, PI, PE] = denoise_energy(noisy, data_cost, smooth_cost)
% Label 1 is a white pixel. Disagreeing with the noisy pixel costs
% data_cost, unequal 4-neighbours cost smooth_cost (E01 = E10).
n = numel(noisy);
obs = double(noisy(:))';
U = int32([data_cost * obs; data_cost * (1 - obs)]);
pairs = grid_pairs(size(noisy, 1), size(noisy, 2));
PI = [pairs; ones(1, size(pairs, 2), 'uint32')];  % every term shares PE column 1
PE = int32([0; smooth_cost; smooth_cost; 0]);
assert(size(U, 2) == n);
end

function pairs = grid_pairs(rows, cols)
id = reshape(uint32(1:rows * cols), rows, cols);
vertical = [reshape(id(1:end - 1, :), 1, []); reshape(id(2:end, :), 1, [])];
horizontal = [reshape(id(:, 1:end - 1), 1, []); reshape(id(:, 2:end), 1, [])];
pairs = [vertical, horizontal];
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
smooth = grid_pairs(rows, cols);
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
% White: labelled by the solve; blue: labelled by probing; red: left open.
[r, c] = size(after_solve);
p = uint8(255 * ones(r, c, 3));
by_probe = after_solve < 0 & after_probe >= 0;
left = after_probe < 0;
paint = {by_probe, [40 90 230]; left, [220 40 40]};
for k = 1:size(paint, 1)
  mask = paint{k, 1};
  for ch = 1:3
    plane = p(:, :, ch);
    plane(mask) = paint{k, 2}(ch);
    p(:, :, ch) = plane;
  end
end
end

function q = enlarge(p, s)
q = p(kron(1:size(p, 1), ones(1, s)), kron(1:size(p, 2), ones(1, s)), :);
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

function ok = draw_figure(panels, titles, file)
ok = false;
try
  h = figure('visible', 'off');
  cleanup = onCleanup(@() close(h));
  for r = 1:size(panels, 1)
    for c = 1:size(panels, 2)
      subplot(size(panels, 1), size(panels, 2), (r - 1) * size(panels, 2) + c);
      image(panels{r, c});
      axis image off;
      title(titles{r, c});
    end
  end
  print(h, '-dpng', '-r100', file);
  ok = exist(file, 'file') == 2;
catch err
  fprintf('drawing failed (%s); writing the assembled panels instead\n', err.message);
end
end

function v = ternary(cond, a, b)
if cond
  v = a;
else
  v = b;
end
end
