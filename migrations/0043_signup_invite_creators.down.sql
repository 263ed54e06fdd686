alter table site_settings drop column signup_invite_creators;
