alter table site_settings add column signup_invite_creators text not null default 'staff';
