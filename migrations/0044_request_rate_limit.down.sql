drop table request_rate_limit;
