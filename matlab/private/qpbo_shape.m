function s = qpbo_shape(a)
%QPBO_SHAPE  The size of an array as '3-by-5'.
d = size(a);
s = sprintf('%d-by-', d);
s = s(1:end - 4);
end

