function proposal = qpbo_test_cb_error(labels) %#ok<STOUT,INUSD>
%QPBO_TEST_CB_ERROR  Test callback that always fails.
error('qpbo_test_cb_error: failing on purpose');
end
