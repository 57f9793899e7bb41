function s = qpbo_describe(v)
%QPBO_DESCRIBE  A value as a message shows it: 'text', a number, or the
%   size and class of an array.
if ischar(v) && (isrow(v) || isempty(v))
  s = ['''' v ''''];
elseif (isnumeric(v) || islogical(v)) && isscalar(v)
  s = num2str(double(v));
else
  s = sprintf('a %s %s', qpbo_shape(v), class(v));
end
end
