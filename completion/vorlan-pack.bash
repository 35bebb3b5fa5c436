# bash completion for vorlan-pack. The test suite checks that it offers
# every command and option of `vorlan-pack --help`.

_vorlan_pack() {
  local cur prev words cword
  _init_completion || return

  local commands="pack payload link list clean verify extract"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done

  case $prev in
    --main)
      # A path inside APP_DIR, the operand after the command.
      local app=""
      for ((i = i + 1; i < cword; i++)); do
        case ${words[i]} in
          --main | -o | --output | --exclude | --level | --window-log | --threads | --name | --target-spec | \
            --app-version | --keep-builds | --reuse | --stop-signal | --stop-grace | \
            --forward-signals | --progress | --argv0 | --arg | --env | --arch) ((i++)) ;;
          -*) ;;
          *) app=${words[i]}; break ;;
        esac
      done
      if [[ -n $app && -d $app ]]; then
        local IFS=$'\n'
        COMPREPLY=($(cd -- "$app" 2>/dev/null && compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
      else
        _filedir
      fi
      return ;;
    -o | --output) _filedir; return ;;
    --reuse) COMPREPLY=($(compgen -W "checksum stat" -- "$cur")); return ;;
    --stop-signal) COMPREPLY=($(compgen -W "interrupt same" -- "$cur")); return ;;
    --progress) COMPREPLY=($(compgen -W "terminal never" -- "$cur")); return ;;
    --argv0) COMPREPLY=($(compgen -W "launcher program" -- "$cur")); return ;;
    --arch) COMPREPLY=($(compgen -W "x86-64 aarch64 x86_64 amd64 arm64" -- "$cur")); return ;;
    --keep-builds) COMPREPLY=($(compgen -W "0 1 2 all" -- "$cur")); return ;;
    --level) COMPREPLY=($(compgen -W "$(seq 1 22)" -- "$cur")); return ;;
    --window-log) COMPREPLY=($(compgen -W "$(seq 10 27)" -- "$cur")); return ;;
    --forward-signals)
      COMPREPLY=($(compgen -W "HUP USR1 USR2 ALRM STKFLT URG VTALRM PROF WINCH IO PWR" -- "$cur"))
      return ;;
    --threads | --name | --target-spec | --app-version | --stop-grace | --arg | --env | --exclude) return ;;
  esac

  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  local compression="--level --window-log --threads"
  local launcher="--name --target-spec --app-version --keep-builds --reuse --stop-signal
                  --stop-grace --forward-signals --progress --argv0 --arg --env
                  --link-with-compiler --arch"
  local options=""
  case $command in
    pack) options="--main -o --output --exclude --quiet $compression $launcher" ;;
    payload) options="--main -o --output --exclude --quiet $compression" ;;
    link) options="-o --output --quiet $launcher" ;;
    list) options="--json" ;;
    clean) options="--all" ;;
    verify | extract) options="" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    _filedir
  fi
} && complete -F _vorlan_pack vorlan-pack
