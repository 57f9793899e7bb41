function opt = qpbo_options(me, opt, args)
%QPBO_OPTIONS  NAME, VALUE pairs into the fields of OPT (names in lower
%   case, matched without regard to case); unknown names are refused.
if mod(numel(args), 2) ~= 0
  error('qpbo:options', '%s: options come as NAME, VALUE pairs', me);
end
known = fieldnames(opt);
for k = 1:2:numel(args)
  name = args{k};
  if ~ischar(name) || ~any(strcmpi(name, known))
    if ischar(name)
      shown = ['''' name ''''];
    else
      shown = sprintf('a %s', class(name));
    end
    list = sprintf('%s, ', known{:});
    error('qpbo:options', '%s: unknown option %s; the options are %s', me, shown, list(1:end - 2));
  end
  opt.(lower(name)) = args{k + 1};
end
end
