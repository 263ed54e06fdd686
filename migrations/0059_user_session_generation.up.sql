-- Each account's session generation: a sign-in carries the number it was made under, and a session whose
-- number is no longer the account's is signed out. Changing a password that was set (by anyone, through any
-- path) and deactivating the account move it on, which ends every session made before.
alter table user_ add column session_generation bigint not null default 0;

create function user_session_generation_advance() returns trigger
language plpgsql as $$
begin
    if (old.hashed_password is distinct from new.hashed_password and old.hashed_password <> '!')
       or (old.is_active and not new.is_active) then
        new.session_generation := old.session_generation + 1;
    end if;
    return new;
end;
$$;

create trigger user_session_generation_advance
    before update of hashed_password, is_active on user_
    for each row execute function user_session_generation_advance();
