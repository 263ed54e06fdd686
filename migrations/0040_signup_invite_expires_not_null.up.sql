update signup_invite set expires_at = now() + interval '1 day' where expires_at is null;
alter table signup_invite alter column expires_at set not null;
alter table signup_invite drop constraint signup_invite_accepted_before_expiry;
alter table signup_invite add constraint signup_invite_accepted_before_expiry
    check (status <> 'accepted' or accepted_at < expires_at);
create index signup_invite_created_at_idx on signup_invite (created_at desc, id desc);
create index signup_invite_accepted_at_idx on signup_invite (accepted_at desc, id desc);
create index signup_invite_expires_at_idx on signup_invite (expires_at asc, id asc);
