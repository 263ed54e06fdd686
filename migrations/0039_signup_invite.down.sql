drop table signup_invite;
alter table site_settings drop column signups_require_invite;
