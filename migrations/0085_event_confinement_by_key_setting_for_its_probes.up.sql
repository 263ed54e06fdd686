-- A function's own setting costs each call of it a save and a restore of the session's settings, a third of what
-- the judgement of an event costs its insert. The judgement needs the setting only while its probes run (they
-- are planned then, when a plan is made): it turns sequential reads off for them and gives the session its own
-- value back. An error between the two ends the (sub)transaction, whose end restores the setting as well.
create or replace function event_confinement_of(repo_id bigint, pull_id bigint) returns bigint
language plpgsql stable as $$
declare
    seqscan constant text := current_setting('enable_seqscan');
    is_open boolean;
begin
    perform set_config('enable_seqscan', 'off', true);
    select repo.is_active and repo.status <> 'deleted' and repo.visibility = 'public' into is_open
    from repo where repo.id = repo_id;
    if is_open and pull_id is not null then
        is_open := exists (select from repo_pull where repo_pull.id = pull_id and repo_pull.visibility = 'public');
    end if;
    perform set_config('enable_seqscan', seqscan, true);
    if is_open then
        return null;
    end if;
    return repo_id;
end;
$$;
