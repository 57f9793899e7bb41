function t = qpbo_is_whole(v)
%QPBO_IS_WHOLE  A real finite scalar holding a whole number.
t = (isnumeric(v) || islogical(v)) && isscalar(v) && isreal(v) && isfinite(double(v)) && ...
    double(v) == round(double(v));
end

