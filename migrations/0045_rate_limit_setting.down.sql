alter table site_settings drop column rate_limits_enabled;
drop table rate_limit_setting;
